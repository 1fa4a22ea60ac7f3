// Files as Windows opens, replaces and reads them: every path goes to the system as UTF-16.
#include "platform/files.h"

#include "platform/widetext.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <random>

namespace platform {

// Does file work through Win32 handles and reports failures in one int: C library errors stay
// positive and system codes are negated, so the sign tells errorText and the two classifiers which
// table to use. AppendFile and readRegularFile open first and then inspect the handle, so the
// object checked is the one used. createFileBeside makes a new file in the target's folder, and
// replaceFile can then move it over the target. Ownership passes from handle to descriptor to
// stream, and each failure path closes the layer that holds it.
std::string errorText(int error) {
    if (error >= 0)
        return std::strerror(error);
    wchar_t *text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast of a pointer
    // to a pointer; LocalFree releases it.
    const DWORD size =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(-error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string message = size > 0 ? narrow(std::wstring(text, size)) : std::string();
    LocalFree(text);
    // System messages end in a full stop and a line break, which would spoil a longer sentence:
    // "Access is denied.\r\n" becomes "Access is denied". If nothing is left, code 5 reads "system
    // error 5".
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "system error " + std::to_string(-error) : message;
}

bool isPermissionError(int error) {
    if (error >= 0)
        return error == EACCES || error == EPERM || error == EROFS;
    const auto code = static_cast<DWORD>(-error);
    return code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT || code == ERROR_PRIVILEGE_NOT_HELD;
}

bool isNoRoomError(int error) {
    if (error >= 0)
        return error == ENOSPC;
    const auto code = static_cast<DWORD>(-error);
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

AppendFile::~AppendFile() {
    // -1 is also the value of INVALID_HANDLE_VALUE, so it can mark "no file" here as it does on
    // POSIX.
    if (m_handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

// A second call keeps the file already open and reports success, whatever path it names.
std::optional<std::string> AppendFile::open(const std::string &path) {
    if (m_handle != -1)
        return std::nullopt;
    // FILE_APPEND_DATA alone: every write goes to the end. A link is opened as itself, never followed.
    const HANDLE file =
        CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "Could not open " + path + " for appending: " + errorText(lastError());
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    const char *refused = nullptr;
    // The attributes mean something only when known is true, so that is tested first. A link to a
    // folder carries both attributes and is refused here as no regular file.
    if (!known || GetFileType(file) != FILE_TYPE_DISK || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        refused = "it is not a regular file";
    else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        refused = "it is a link, which is not followed";
    if (refused) {
        CloseHandle(file);
        return "Could not open " + path + " for appending: " + refused;
    }
    m_handle = reinterpret_cast<std::intptr_t>(file);
    return std::nullopt;
}

std::optional<std::string> AppendFile::append(const std::string &text) {
    std::size_t written = 0;
    while (written < text.size()) {
        // WriteFile takes a 32-bit length, and a plain cast would turn 4 GiB into 0. Capped at 1
        // GiB, a text of 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(m_handle), text.data() + written, chunk, &n, nullptr))
            return errorText(lastError());
        // Success without progress would loop for ever, so it counts as an I/O error.
        if (n == 0)
            return errorText(EIO);
        written += n;
    }
    return std::nullopt;
}

namespace {

// Closes the handle on each way out of readRegularFile, after the return value has taken the error
// code.
struct OpenHandle {
    HANDLE handle;
    ~OpenHandle() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

} // namespace

FileContents readRegularFile(const std::filesystem::path &path, std::size_t maxBytes) {
    FileContents contents;
    // Clears what was read so far, so a caller never gets part of a file with a failure.
    const auto fail = [&](FileContents::Outcome outcome, int error) {
        contents.outcome = outcome;
        contents.error = error;
        contents.bytes.clear();
        return contents;
    };
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, so that it is told as one; a pipe or device is no disk file.
    const OpenHandle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE)
        return fail(FileContents::Outcome::Failed, lastError());
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.handle, &information)) {
        // Pipes and devices may not answer the information query, so the handle's type decides
        // whether this is a refusal or a real failure.
        if (GetFileType(file.handle) != FILE_TYPE_DISK)
            return fail(FileContents::Outcome::NotRegular, 0);
        return fail(FileContents::Outcome::Failed, lastError());
    }
    if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail(FileContents::Outcome::Directory, 0);
    if (GetFileType(file.handle) != FILE_TYPE_DISK)
        return fail(FileContents::Outcome::NotRegular, 0);
    // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
    const unsigned long long size =
        (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (size > maxBytes)
        return fail(FileContents::Outcome::TooLarge, 0);

    contents.bytes.reserve(static_cast<size_t>(size));
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.handle, buffer, sizeof buffer, &got, nullptr))
            return fail(FileContents::Outcome::Failed, lastError());
        // A successful read of zero bytes is the end of the file.
        if (got == 0)
            break;
        // Other processes may write while this reads, so the size checked above may be outdated;
        // the limit is applied again before each chunk is kept.
        if (contents.bytes.size() + got > maxBytes)
            return fail(FileContents::Outcome::TooLarge, 0);
        contents.bytes.append(buffer, got);
    }
    contents.outcome = FileContents::Outcome::Read;
    return contents;
}

std::FILE *createFileBeside(const std::string &target, std::string &createdPath, int &error) {
    namespace fs = std::filesystem;
    const fs::path targetPath(widen(target));
    fs::path folder = targetPath.parent_path();
    if (folder.empty())
        folder = L".";
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix = ".";
        for (int i = 0; i < 6; ++i)
            suffix += letters[random() % (sizeof letters - 1)];
        // For out\a.txt this gives a name such as out\.a.txt.k3ZpQ9. The same folder means the
        // same volume, which replaceFile needs.
        const fs::path candidate = folder / (L"." + targetPath.filename().wstring() + widen(suffix));
        // CREATE_NEW: never an existing file; the folder's inherited permissions are those of a new file.
        const HANDLE file = CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // Only a name already taken earns another try; other errors would likely repeat.
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            error = lastError();
            return nullptr;
        }
        createdPath = narrow(candidate.wstring());
        // On success the descriptor owns the handle, so from here on _close releases both and
        // CloseHandle must not be called.
        const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
        if (descriptor < 0) {
            error = errno;
            CloseHandle(file);
            return nullptr;
        }
        std::FILE *opened = _fdopen(descriptor, "w+b");
        if (!opened) {
            // Saved before _close, which may change errno.
            error = errno;
            _close(descriptor);
        }
        return opened;
    }
    // All 100 names were taken; the code is negated to follow the convention for system errors.
    error = -static_cast<int>(ERROR_FILE_EXISTS);
    return nullptr;
}

int replaceFile(const std::string &from, const std::string &to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which would not be one step.
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : lastError();
}

// Decides by the read-only attribute; a path whose attributes cannot be read gives false and
// leaves error alone.
bool isThereReadOnly(const std::string &path, int &error) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return false;
    // No call has failed here, so the code that a write would meet is supplied by hand.
    error = -static_cast<int>(ERROR_ACCESS_DENIED);
    return true;
}

} // namespace platform
