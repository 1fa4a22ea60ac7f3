// Files as a POSIX system opens, replaces and reads them.
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

// Turns file system calls into results that carry an errno number or a ready message. AppendFile
// and readRegularFile open first and then judge the open descriptor with fstat, so the file
// checked is the file used. createFileBeside and replaceFile form a pair: the new neighbour can be
// filled and then renamed over its target. Where errno is reported, it is taken before cleanup
// calls can change it.
std::string errorText(int error) {
    return std::strerror(error);
}

bool isPermissionError(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

bool isNoRoomError(int error) {
    return error == ENOSPC || error == EDQUOT;
}

AppendFile::~AppendFile() {
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
}

// An object that already holds a file reports success at once and keeps that file, even when path
// differs.
std::optional<std::string> AppendFile::open(const std::string &path) {
    if (m_handle >= 0)
        return std::nullopt;
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader; the file is checked before use.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int reason = errno;
        struct stat entry {};
        // O_NOFOLLOW reports a link as ELOOP, or EMLINK on some systems, but a loop among the
        // parent folders gives ELOOP too, so lstat confirms that the last name is itself a link.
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
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    m_handle = fd;
    return std::nullopt;
}

std::optional<std::string> AppendFile::append(const std::string &text) {
    const int fd = static_cast<int>(m_handle);
    std::size_t written = 0;
    // write may take only part: of 10 bytes it may accept 4, and the next round sends 6 from
    // offset 4. Empty text succeeds without a call.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of zero sets no errno, so EIO stands in, and returning keeps the loop from
        // spinning.
        if (n <= 0)
            return std::string(std::strerror(n < 0 ? errno : EIO));
        written += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

namespace {

struct OpenFile {
    int fd;
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

FileContents readRegularFile(const std::filesystem::path &path, std::size_t maxBytes) {
    FileContents contents;
    // Drops bytes already read, so a failure never hands out part of a file.
    const auto fail = [&](FileContents::Outcome outcome, int error) {
        contents.outcome = outcome;
        contents.error = error;
        contents.bytes.clear();
        return contents;
    };
    // Without O_NONBLOCK, opening a FIFO waits for a writer; the type is checked on the open file itself.
    const OpenFile file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0)
        return fail(FileContents::Outcome::Failed, errno);
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        return fail(FileContents::Outcome::Failed, errno);
    if (S_ISDIR(status.st_mode))
        return fail(FileContents::Outcome::Directory, 0);
    if (!S_ISREG(status.st_mode))
        return fail(FileContents::Outcome::NotRegular, 0);
    // Refuses by the reported size before memory is reserved; exactly maxBytes is still allowed.
    if (static_cast<unsigned long long>(status.st_size) > maxBytes)
        return fail(FileContents::Outcome::TooLarge, 0);

    contents.bytes.reserve(static_cast<size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(FileContents::Outcome::Failed, errno);
        if (got == 0)
            break;
        // The file can grow after fstat, so the limit is checked again: with maxBytes 100000,
        // chunks of 65536 and 40000 would make 105536 and are refused.
        if (contents.bytes.size() + static_cast<size_t>(got) > maxBytes)
            return fail(FileContents::Outcome::TooLarge, 0);
        contents.bytes.append(buffer, static_cast<size_t>(got));
    }
    contents.outcome = FileContents::Outcome::Read;
    return contents;
}

std::FILE *createFileBeside(const std::string &target, std::string &createdPath, int &error) {
    namespace fs = std::filesystem;
    fs::path folder = fs::path(target).parent_path();
    if (folder.empty())
        folder = ".";
    // open() with mode 0666, so that the kernel applies the process's umask (and a folder's default ACL) as for any
    // new file: reading the umask would mean setting it, for every thread at once.
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread needs no lock; the thread id is mixed into the seed.
    thread_local std::mt19937_64 random(std::random_device{}() ^
                                        std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // For out/a.txt the stem is "out/.a.txt." and a candidate is out/.a.txt.k3ZpQ9. Sharing the
    // target's folder normally keeps both on one file system, which rename needs.
    const std::string stem = (folder / ("." + fs::path(target).filename().string() + ".")).string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        for (int i = 0; i < 6; ++i)
            name += kLetters[random() % (sizeof kLetters - 1)];
        const int descriptor = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (descriptor < 0) {
            // O_EXCL makes a taken name fail with EEXIST, the one error worth another name.
            if (errno == EEXIST)
                continue;
            error = errno;
            return nullptr;
        }
        std::FILE *file = fdopen(descriptor, "w+b");
        if (!file) {
            error = errno;
            ::close(descriptor);
            ::unlink(name.c_str());
            return nullptr;
        }
        createdPath = name;
        return file;
    }
    error = EEXIST;
    return nullptr;
}

// rename swaps the name atomically; across file systems it fails with EXDEV and the target stays
// as it was.
int replaceFile(const std::string &from, const std::string &to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool isThereReadOnly(const std::string &path, int &error) {
    if (faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0 &&
        faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        // errno comes from the W_OK check, the last call made.
        error = errno;
        return true;
    }
    return false;
}

} // namespace platform
