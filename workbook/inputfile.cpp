// Opening an input workbook only when it is a regular file: the POSIX and the Windows body.
#include "workbook/inputfile.h"

#include "workbook/workbookerror.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using Status = struct _stat64;
int statusOf(int descriptor, Status &status) {
    return ::_fstat64(descriptor, &status);
}
void closeDescriptor(int descriptor) {
    ::_close(descriptor);
}
bool isRegular(const Status &status) {
    return (status.st_mode & _S_IFMT) == _S_IFREG;
}
#else
using Status = struct stat;
int statusOf(int descriptor, Status &status) {
    return ::fstat(descriptor, &status);
}
void closeDescriptor(int descriptor) {
    ::close(descriptor);
}
bool isRegular(const Status &status) {
    return S_ISREG(status.st_mode);
}
#endif

// Gives the words for the constructor's message, which asks only after isRegular() has said no.
std::string kindOf(unsigned mode) {
#ifdef _WIN32
    if ((mode & _S_IFMT) == _S_IFCHR)
        return "a device";
    if ((mode & _S_IFMT) == _S_IFIFO)
        return "a pipe";
#else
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
#endif
    return "no regular file";
}

} // namespace

InputFile::InputFile(const std::string &path) {
#ifdef _WIN32
    // Without _O_BINARY the Windows runtime would translate line ends and take a 0x1A byte as the
    // end of the file, which ruins zip data.
    m_descriptor = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none comes.
    m_descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
#endif
    if (m_descriptor < 0)
        throw WorkbookError("Cannot open workbook '" + path + "': " + std::strerror(errno));
    Status status{};
    const bool known = statusOf(m_descriptor, status) == 0;
    // Closing the descriptor may change errno, so the reason of a failed status call is saved
    // before that.
    const int error = errno;
    if (!known || !isRegular(status)) {
        // A constructor that throws runs no destructor, so the descriptor must be closed here or
        // it would leak.
        closeDescriptor(m_descriptor);
        m_descriptor = -1;
        if (!known)
            throw WorkbookError("Cannot open workbook '" + path + "': " + std::strerror(error));
        throw WorkbookError("'" + path + "' is " + kindOf(static_cast<unsigned>(status.st_mode)) +
                            ", not an xlsx workbook file; nothing was read from it");
    }
#ifndef _WIN32
    // Reads of a regular file never wait anyway; libzip expects the usual blocking descriptor.
    const int flags = ::fcntl(m_descriptor, F_GETFL);
    // On failure the flags are -1, that is, every bit set, and must not be written back.
    if (flags >= 0)
        ::fcntl(m_descriptor, F_SETFL, flags & ~O_NONBLOCK);
#endif
}

InputFile::~InputFile() {
    // The descriptor is negative after release(), when closing it is the new owner's task.
    if (m_descriptor >= 0)
        closeDescriptor(m_descriptor);
}

std::size_t InputFile::read(char *buffer, std::size_t capacity) {
    if (m_descriptor < 0)
        return 0;
#ifdef _WIN32
    if (!m_started) {
        m_started = true;
        // _lseeki64 returns the new position, so anything other than 0 is a failure.
        if (::_lseeki64(m_descriptor, 0, SEEK_SET) != 0)
            return 0;
    }
    const int got = ::_read(m_descriptor, buffer, static_cast<unsigned>(capacity));
#else
    // Only the first call rewinds, since a user of descriptor() may have moved the position, which
    // belongs to the open file. Later calls go on where the last one stopped.
    if (!m_started) {
        m_started = true;
        if (::lseek(m_descriptor, 0, SEEK_SET) != 0)
            return 0;
    }
    // A signal can interrupt the read before a byte has arrived. That is not the end of the file,
    // so the read is tried again.
    ssize_t got;
    do
        got = ::read(m_descriptor, buffer, capacity);
    while (got < 0 && errno == EINTR);
#endif
    // A result of -1 cast to std::size_t would look like a huge count.
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

int InputFile::release() {
    const int descriptor = m_descriptor;
    // Makes the destructor leave the descriptor alone and later reads return 0; a second release()
    // gives -1.
    m_descriptor = -1;
    return descriptor;
}
