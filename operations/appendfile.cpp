// A file kept open for appending, such as the error log, behind a small platform interface.
#include "operations/appendfile.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call gets a null buffer and only returns the
// size needed, the second fills the string. The length is passed explicitly, so no terminator is
// counted in the size; c_str() supplies it at the call. An empty path gives an empty string.
std::wstring widePath(const std::string &path) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), size);
    return wide;
}

// Must run straight after the failed call, because another system call may replace the value
// GetLastError returns.
std::string lastErrorText() {
    char text[256] = {};
    // Inserts are ignored because no arguments are passed for placeholders that a system message
    // may contain.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                   sizeof text, nullptr);
    std::string out(text);
    // System messages end in a line break, which would split the caller's sentence: "Access is
    // denied.\r\n" becomes "Access is denied.".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace

AppendFile::~AppendFile() {
    if (m_handle)
        CloseHandle(m_handle);
}

std::optional<std::string> AppendFile::open(const std::string &path) {
    // A second open keeps the first file and reports success, whatever path it is given.
    if (m_handle)
        return std::nullopt;
    // The reparse point itself is opened, never what it points to.
    HANDLE handle = CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so the result is tested
    // before it may reach m_handle, where null means closed.
    if (handle == INVALID_HANDLE_VALUE)
        return "Could not open " + path + " for appending: " + lastErrorText();
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(handle, &information) != 0;
    const char *refused = nullptr;
    // The checks ask the open handle, not the path, so they describe the very file that would be
    // written even if the name is replaced meanwhile. Attributes that can't be read count as a
    // refusal.
    if (!known || GetFileType(handle) != FILE_TYPE_DISK || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        refused = "it is not a regular file";
    else if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        refused = "it is a link, which is not followed";
    if (refused) {
        CloseHandle(handle);
        return "Could not open " + path + " for appending: " + refused;
    }
    // Stored only after every check has passed, so isOpen() is never true for a refused file.
    m_handle = handle;
    return std::nullopt;
}

bool AppendFile::isOpen() const {
    return m_handle != nullptr;
}

// Needs an earlier successful open. Empty text writes nothing and succeeds; after a failure, the
// front part of the text may already be in the file.
std::optional<std::string> AppendFile::append(const std::string &text) {
    std::size_t written = 0;
    while (written < text.size()) {
        DWORD done = 0;
        // WriteFile takes a 32-bit length, so long text goes in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three writes.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - written, 1u << 30));
        // A write that succeeds with zero bytes also ends the loop, which would otherwise never
        // advance.
        if (!WriteFile(m_handle, text.data() + written, chunk, &done, nullptr) || done == 0)
            return lastErrorText();
        written += done;
    }
    return std::nullopt;
}

#else

AppendFile::~AppendFile() {
    // Descriptor 0 is valid, so the unopened state is -1 and the test is >= 0.
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<std::string> AppendFile::open(const std::string &path) {
    if (m_fd >= 0)
        return std::nullopt;
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader; the file is checked before use.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        // Copied at once, since the lstat below may overwrite errno.
        const int reason = errno;
        struct stat entry {};
        // ELOOP can also come from too many links among the parent folders, so lstat confirms that
        // the last name itself is a link before the message says so.
        if ((reason == ELOOP || reason == EMLINK) && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
            return "Could not open " + path + " for appending: it is a symbolic link, which is not followed";
        if (reason == ENXIO) // a FIFO without a reader
            return "Could not open " + path + " for appending: it is not a regular file";
        return "Could not open " + path + " for appending: " + std::strerror(reason);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return "Could not open " + path + " for appending: it is not a regular file";
    }
    // O_NONBLOCK was only needed for the opening. Clearing just that bit in the flags read back
    // keeps O_APPEND, so writes still go to the end.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_fd = fd;
    return std::nullopt;
}

bool AppendFile::isOpen() const {
    return m_fd >= 0;
}

std::optional<std::string> AppendFile::append(const std::string &text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + written, text.size() - written);
        // A signal interrupted the write before any byte went out, so the same piece is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO stands in for a reason.
        if (n <= 0)
            return std::string(std::strerror(n < 0 ? errno : EIO));
        // A write may take only part: of 100 bytes, 60 may go first and the next round sends the
        // remaining 40.
        written += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

#endif
