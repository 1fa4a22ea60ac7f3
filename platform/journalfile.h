// A file only its owner may read, written line by line and forced to the disk, for a record that must outlive a
// crash or a power loss; and the checks under which such a file is read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class PrivateFile {
public:
    PrivateFile() = default;
    ~PrivateFile();
    PrivateFile(PrivateFile &&other) noexcept;
    PrivateFile &operator=(PrivateFile &&) = delete;
    PrivateFile(const PrivateFile &) = delete;

    // Makes a new file, never over one that is there (nor through a symbolic link), readable and writable by this
    // user alone. The error (errno's number, or the negated GetLastError code) when it cannot.
    int create(const std::string &path);
    // Opens a file for reading only when it is a regular file (not a link, a folder or a FIFO), belongs to this user
    // and no one else may read or write it; else returns why not.
    std::optional<std::string> openOwned(const std::string &path);
    bool isOpen() const { return m_handle != -1; }

    // Writes the whole text at the end; the error, or 0.
    int append(const char *data, std::size_t size);
    // Forces what was written to the disk (fdatasync, FlushFileBuffers); the error, or 0.
    int sync();
    // Reads up to `size` bytes; the count read (0 at the end), or -1 with `error` set.
    long long read(char *data, std::size_t size, int &error);
    void close();

private:
    std::intptr_t m_handle = -1;
};

// Forces the folder's entries (a file just made or removed in it) to the disk where the system needs that; the
// error, or 0.
int syncFolder(const std::string &folder);

} // namespace platform
