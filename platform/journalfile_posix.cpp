// A private file forced to the disk, on POSIX systems.
#include "platform/journalfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Owns one descriptor, held in m_handle with -1 for none, and closes it on destruction or before
// another file is opened. create and openOwned work on a local descriptor and store it only once
// every check has passed, so a failure leaves the object closed. A file from create is write-only
// and one from openOwned read-only, so append and sync belong to the first and read to the second.
// A new file's name is made durable separately, by syncFolder on its folder after the file exists.
PrivateFile::~PrivateFile() {
    close();
}

PrivateFile::PrivateFile(PrivateFile &&other) noexcept : m_handle(other.m_handle) {
    other.m_handle = -1;
}

void PrivateFile::close() {
    if (m_handle != -1)
        ::close(static_cast<int>(m_handle));
    m_handle = -1;
}

int PrivateFile::create(const std::string &path) {
    close();
    // O_EXCL makes an existing name an error, a symbolic link included, and O_APPEND puts each
    // write at the current end of the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
    if (fd < 0)
        return errno;
    // A umask never widens 0600, but a folder's default ACL may: the mode is set outright.
    if (::fchmod(fd, 0600) != 0) {
        // Kept before close and unlink, which may overwrite errno; the half-made file is removed
        // so that a retry does not meet its name.
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return error;
    }
    m_handle = fd;
    return 0;
}

std::optional<std::string> PrivateFile::openOwned(const std::string &path) {
    close();
    // O_NONBLOCK: a FIFO in its place must not hang the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(errno));
    // The checks ask the open descriptor, not the path, so they hold for the very file that will
    // be read.
    struct stat info {};
    std::optional<std::string> refused;
    if (::fstat(fd, &info) != 0)
        refused = std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        refused = "it is not a regular file";
    else if (info.st_uid != ::geteuid())
        refused = "it belongs to another user";
    else if (info.st_mode & (S_IRWXG | S_IRWXO))
        refused = "other users may read or change it";
    else if (info.st_nlink != 1)
        refused = "it has other names (hard links)";
    if (refused) {
        ::close(fd);
        return refused;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_handle = fd;
    return std::nullopt;
}

// A write may take only part of the text: of 100 bytes with 60 written, the loop goes on with the
// last 40. After an error, part of the text may already be in the file.
int PrivateFile::append(const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(static_cast<int>(m_handle), data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int PrivateFile::sync() {
#ifdef __APPLE__
    return ::fsync(static_cast<int>(m_handle)) == 0 ? 0 : errno;
#else
    // fdatasync also writes the metadata needed to read the data back, such as a grown file size.
    return ::fdatasync(static_cast<int>(m_handle)) == 0 ? 0 : errno;
#endif
}

// Retries only when a signal interrupted the call; `error` is left untouched on success.
long long PrivateFile::read(char *data, std::size_t size, int &error) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(m_handle), data, size);
        if (got >= 0)
            return got;
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
}

int syncFolder(const std::string &folder) {
    // An empty folder name means the current directory, as for a file named without a folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

} // namespace platform
