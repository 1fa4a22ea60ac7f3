// An input workbook opened for reading only when it is a regular file, behind a small platform interface.
#pragma once

#include <cstddef>
#include <string>

// A FIFO, a device or a terminal would block the read or never end, so only a regular file is read. The file is
// opened without waiting for a writer and checked on the open descriptor, so nothing can be swapped in between.
class InputFile {
public:
    // Throws WorkbookError naming the path when it cannot be opened, or what it is when it is no regular file.
    explicit InputFile(const std::string &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    int descriptor() const { return m_descriptor; }
    // Reads on from the file's start (the first call starts there); 0 at the end or on a failure.
    std::size_t read(char *buffer, std::size_t capacity);
    // Hands the descriptor over to its next owner, which closes it.
    int release();

private:
    int m_descriptor = -1;
    bool m_started = false;
};
