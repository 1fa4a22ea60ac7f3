// Files as the system opens, replaces and reads them. Paths are UTF-8; on Windows they reach the system as UTF-16.
// An error is errno's number, or on Windows the negated GetLastError code; 0 for none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The system's text for an error number (of the C library too).
std::string errorText(int error);
// The error says the user may not do it (no permission, a read-only file system).
bool isPermissionError(int error);
// The error says the disk (or the user's quota) is full.
bool isNoRoomError(int error);

// A file opened for writing at its end, as the error log is: every write goes to the end, whatever else appends.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;

    // Opens the file, making it when it is not there. A symbolic link is not followed and anything but a regular
    // file (a folder, a FIFO, a device) is refused, so that records never land where the name does not say. Returns
    // why the file could not be opened.
    std::optional<std::string> open(const std::string &path);
    bool isOpen() const { return m_handle != -1; }
    // Writes the whole text; nothing when it did, else why not.
    std::optional<std::string> append(const std::string &text);

private:
    std::intptr_t m_handle = -1;
};

// What reading a whole regular file gave.
struct FileContents {
    enum class Outcome { Read, Failed, Directory, NotRegular, TooLarge };
    Outcome outcome = Outcome::Failed;
    int error = 0;
    std::string bytes;
};
// Reads the file whole, refusing a folder, anything that is not a regular file (without waiting on a FIFO) and a
// file larger than maxBytes.
FileContents readRegularFile(const std::filesystem::path &path, std::size_t maxBytes);

// Makes a new empty file ".NAME.XXXXXX" beside the target, with the permissions a new file gets, and opens it for
// writing and reading. Sets createdPath; nullptr with the error when it cannot.
std::FILE *createFileBeside(const std::string &target, std::string &createdPath, int &error);

// Replaces `to` with `from` in one step (written through to the disk on Windows); the error, or 0.
int replaceFile(const std::string &from, const std::string &to);

// True when the file is there but this user may not write it, with the error that says why.
bool isThereReadOnly(const std::string &path, int &error);

} // namespace platform
