// A lock file held with flock, on POSIX systems.
#include "platform/lockfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Takes the lock in three steps: open or create the file, flock it without waiting, then confirm
// that the path still names the file that was locked. Only then are the descriptor and path
// stored, which makes this object the one that removes the file in release. release unlinks before
// it closes, so the name goes while the lock is still held. A move empties the source's handle, so
// just one object does this.
LockFile::LockFile(LockFile &&other) noexcept : m_handle(other.m_handle), m_path(std::move(other.m_path)) {
    other.m_handle = -1;
}

LockFile::~LockFile() {
    release();
}

void LockFile::release() {
    if (m_handle < 0)
        return;
    ::unlink(m_path.c_str());
    ::close(static_cast<int>(m_handle));
    m_handle = -1;
}

LockFile::Outcome LockFile::tryLock(const std::string &path, std::string &holder, int &error) {
    release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = errno;
        return Outcome::OpenFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before pread and close can change errno.
        const int reason = errno;
        char pid[32] = {};
        const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        if (reason != EWOULDBLOCK) {
            error = reason;
            return Outcome::LockFailed;
        }
        holder = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
        return Outcome::Busy;
    }
    struct stat opened {};
    struct stat named {};
    // Between the open and the flock, the former holder may have removed the file. The lock would
    // then be on a file without a name, while another process could create and lock a new one at
    // the same path.
    if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
        opened.st_dev == named.st_dev) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        // Emptied first, or a shorter ID would leave old digits behind: "77\n" written over
        // "12345\n" gives "77\n45\n".
        if (::ftruncate(fd, 0) == 0) {
            const ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
            (void)ignored;
        }
        m_handle = fd;
        m_path = path;
        return Outcome::Held;
    }
    ::close(fd);
    return Outcome::Replaced;
}

} // namespace platform
