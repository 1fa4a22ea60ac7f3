// Opening a file for reading only when it is a regular file, on Windows: the path reaches the system as UTF-16.
#include "platform/inputfile.h"

#include "platform/widetext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace platform {

// Opens first and checks afterwards: open asks the descriptor itself what it refers to, so the
// check and the later reads concern the same file even if the path is renamed in between. Only a
// regular file leaves m_descriptor set; a refusal or an error puts it back to -1. read and the
// destructor both go by that value, and release sets it to -1 when it hands the descriptor to the
// caller, who then has to close it.
InputFile::Outcome InputFile::open(const std::string &path, std::string &reason) {
    // Binary mode keeps CR LF pairs and Ctrl+Z bytes as they are in the file.
    m_descriptor = ::_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY);
    if (m_descriptor < 0) {
        reason = std::strerror(errno);
        return Outcome::Failed;
    }
    struct _stat64 status {};
    const bool known = ::_fstat64(m_descriptor, &status) == 0;
    // Saved here because _close below may change errno.
    const int error = errno;
    if (!known || (status.st_mode & _S_IFMT) != _S_IFREG) {
        ::_close(m_descriptor);
        m_descriptor = -1;
        if (!known) {
            reason = std::strerror(error);
            return Outcome::Failed;
        }
        const unsigned kind = status.st_mode & _S_IFMT;
        reason = kind == _S_IFCHR ? "a device" : kind == _S_IFIFO ? "a pipe" : "no regular file";
        return Outcome::NotRegular;
    }
    return Outcome::Opened;
}

InputFile::~InputFile() {
    if (m_descriptor >= 0)
        ::_close(m_descriptor);
}

// Returns 0 at the end of the file, on an error and when nothing is open alike.
std::size_t InputFile::read(char *buffer, std::size_t capacity) {
    if (m_descriptor < 0)
        return 0;
    // Only the first read rewinds; later ones go on where the last one ended.
    if (!m_started) {
        m_started = true;
        if (::_lseeki64(m_descriptor, 0, SEEK_SET) != 0)
            return 0;
    }
    const int got = ::_read(m_descriptor, buffer, static_cast<unsigned>(capacity));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

int InputFile::release() {
    const int descriptor = m_descriptor;
    m_descriptor = -1;
    return descriptor;
}

} // namespace platform
