// A lock on a file the run writes, held with flock on a lock file beside it.
#include "cli/filelock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string TargetLock::lockPath(const std::string &target) {
    const std::filesystem::path path(target);
    return (path.parent_path() / ("." + path.filename().string() + ".lock")).string();
}

std::optional<TargetLock> TargetLock::acquire(const std::string &target, std::string &holder, Refusal *refusal) {
    const std::string path = lockPath(target);
    Refusal unasked = Refusal::Held;
    Refusal &why = refusal ? *refusal : unasked;
    why = Refusal::Unusable;
    // The holder removes the lock file when done; a file removed between open and flock is tried again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            holder = "the lock file " + path + " could not be opened: " + std::strerror(errno);
            return std::nullopt;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            char pid[32] = {};
            const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
            ::close(fd);
            if (reason != EWOULDBLOCK) {
                holder = "the lock file " + path + " could not be locked: " + std::strerror(reason);
                return std::nullopt;
            }
            std::string id = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
            id.erase(id.find_last_not_of("\n ") + 1);
            holder = id.empty() ? "another process" : "process " + id;
            why = Refusal::Held;
            return std::nullopt;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
            opened.st_dev == named.st_dev) {
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) == 0) {
                const ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
                (void)ignored;
            }
            return TargetLock(fd, path);
        }
        ::close(fd);
    }
    holder = "the lock file " + path + " kept changing";
    return std::nullopt;
}

TargetLock::TargetLock(TargetLock &&other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
    other.m_fd = -1;
}

TargetLock::~TargetLock() {
    if (m_fd < 0)
        return;
    // Removed while still held, so a run that opened it meanwhile sees it gone and tries again.
    ::unlink(m_path.c_str());
    ::close(m_fd);
}
