// A private file forced to the disk, on Windows (FlushFileBuffers needs GENERIC_WRITE). A new file in the user's
// folders inherits an access list that lets only the user (and administrators) in; the reader refuses links
// (reparse points) and anything but a plain file.
#include "platform/journalfile.h"

#include "platform/files.h"
#include "platform/widetext.h"

#include <windows.h>

namespace platform {

// Keeps a Windows HANDLE as an integer in m_handle, where -1 has the same value as
// INVALID_HANDLE_VALUE and means that nothing is open. create yields a handle that can only write
// and openOwned one that can only read; both close the previous file first and store the new
// handle only on success. Errors travel as the number from lastError, except in openOwned, which
// returns text.
PrivateFile::~PrivateFile() {
    close();
}

PrivateFile::PrivateFile(PrivateFile &&other) noexcept : m_handle(other.m_handle) {
    // Without this, both objects would close the same handle.
    other.m_handle = -1;
}

void PrivateFile::close() {
    if (m_handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = -1;
}

int PrivateFile::create(const std::string &path) {
    close();
    // CREATE_NEW fails when the name exists. Sharing only reads lets others look at the file while
    // it is written, but not open it for writing. The file starts empty and the handle's position
    // moves with each write, so appending needs no seek.
    const HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastError();
    m_handle = reinterpret_cast<std::intptr_t>(file);
    return 0;
}

std::optional<std::string> PrivateFile::openOwned(const std::string &path) {
    close();
    // Write sharing is needed to open a file that a writer still holds open, as create's handle
    // does. The reparse flag opens a link itself rather than its target, so that the attribute
    // check below can see it.
    const HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return errorText(lastError());
    BY_HANDLE_FILE_INFORMATION info{};
    std::optional<std::string> refused;
    if (!GetFileInformationByHandle(file, &info))
        refused = errorText(lastError());
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        refused = "it is a symbolic link";
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY || GetFileType(file) != FILE_TYPE_DISK)
        refused = "it is not a regular file";
    else if (info.nNumberOfLinks != 1)
        refused = "it has other names (hard links)";
    // The refusal already holds its text, so CloseHandle can no longer change the error it
    // reports.
    if (refused) {
        CloseHandle(file);
        return refused;
    }
    m_handle = reinterpret_cast<std::intptr_t>(file);
    return std::nullopt;
}

int PrivateFile::append(const char *data, std::size_t size) {
    while (size > 0) {
        // WriteFile counts in 32 bits, so a larger text goes out in pieces of at most 1 GiB: 2.5
        // GiB takes writes of 1, 1 and 0.5 GiB when each is completed.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(m_handle), data, chunk, &written, nullptr))
            return lastError();
        data += written;
        size -= written;
    }
    return 0;
}

int PrivateFile::sync() {
    return FlushFileBuffers(reinterpret_cast<HANDLE>(m_handle)) ? 0 : lastError();
}

long long PrivateFile::read(char *data, std::size_t size, int &error) {
    DWORD got = 0;
    // A request above 1 GiB is cut to that size, so the count may be below `size` before the end
    // of the file; only 0 means the end.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!ReadFile(reinterpret_cast<HANDLE>(m_handle), data, chunk, &got, nullptr)) {
        error = lastError();
        return -1;
    }
    return got;
}

int syncFolder(const std::string &) {
    return 0; // NTFS keeps a folder's entries in its own journal
}

} // namespace platform
