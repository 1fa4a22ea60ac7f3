// A file opened for reading only when it is a regular file, such as an input workbook.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A FIFO, a device or a terminal would block the read or never end, so only a regular file is read. The file is
// opened without waiting for a writer and checked on the open descriptor, so nothing can be swapped in between.
class InputFile {
public:
    enum class Outcome { Opened, Failed, NotRegular };

    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Opened, or Failed with the system's reason, or NotRegular with what the path is ("a pipe (FIFO)").
    Outcome open(const std::string &path, std::string &reason);
    int descriptor() const { return m_descriptor; }
    // Reads on from the file's start (the first call starts there); 0 at the end or on a failure.
    std::size_t read(char *buffer, std::size_t capacity);
    // Hands the descriptor over to its next owner, which closes it.
    int release();

private:
    int m_descriptor = -1;
    bool m_started = false;
};

} // namespace platform
