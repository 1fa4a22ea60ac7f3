// A file kept open for appending, such as the error log, behind a small platform interface.
#pragma once

#include <optional>
#include <string>

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;

    // Opens the file for appending, creating it when missing. A symbolic link is not followed and anything but a
    // regular file (a folder, a FIFO, a device) is refused, so that records never land where the name does not say.
    // Returns why the file could not be opened.
    std::optional<std::string> open(const std::string &path);
    bool isOpen() const;
    // Appends the whole text in one go; nothing when it did, else why not.
    std::optional<std::string> append(const std::string &text);

private:
#ifdef _WIN32
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};
