// Opening a file for reading only when it is a regular file, on POSIX systems.
#include "platform/inputfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string kindOf(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a pipe (FIFO)";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a directory";
    return "no regular file";
}

} // namespace

InputFile::Outcome InputFile::open(const std::string &path, std::string &reason) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none comes.
    m_descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (m_descriptor < 0) {
        reason = std::strerror(errno);
        return Outcome::Failed;
    }
    struct stat status {};
    const bool known = ::fstat(m_descriptor, &status) == 0;
    const int error = errno;
    if (!known || !S_ISREG(status.st_mode)) {
        ::close(m_descriptor);
        m_descriptor = -1;
        reason = known ? kindOf(status.st_mode) : std::strerror(error);
        return known ? Outcome::NotRegular : Outcome::Failed;
    }
    // Reads of a regular file never wait anyway; libzip expects the usual blocking descriptor.
    const int flags = ::fcntl(m_descriptor, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_descriptor, F_SETFL, flags & ~O_NONBLOCK);
    return Outcome::Opened;
}

InputFile::~InputFile() {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

std::size_t InputFile::read(char *buffer, std::size_t capacity) {
    if (m_descriptor < 0)
        return 0;
    if (!m_started) {
        m_started = true;
        if (::lseek(m_descriptor, 0, SEEK_SET) != 0)
            return 0;
    }
    ssize_t got;
    do
        got = ::read(m_descriptor, buffer, capacity);
    while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

int InputFile::release() {
    const int descriptor = m_descriptor;
    m_descriptor = -1;
    return descriptor;
}

} // namespace platform
