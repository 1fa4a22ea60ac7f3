// Deflating the parts of a zip package as they come, and writing the package itself.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Raw deflate of a text handed over in pieces; the compressed bytes go to `out` as they are made. Texts deflated
// by several sinks, each ended with more = true but the last, join into one valid deflate stream, as each piece
// ends on a byte boundary and refers to nothing before it.
class DeflateSink {
public:
    using Output = std::function<void(const char *data, std::size_t size)>;
    DeflateSink(Output out, int level);
    ~DeflateSink();
    DeflateSink(const DeflateSink &) = delete;
    DeflateSink &operator=(const DeflateSink &) = delete;

    void write(const char *data, std::size_t size);
    void write(const std::string &text) { write(text.data(), text.size()); }
    // Flushes what is held back; more = false ends the deflate stream.
    void end(bool more);

    std::uint32_t crc() const { return m_crc; }
    std::uint64_t textBytes() const { return m_textBytes; }
    std::uint64_t deflatedBytes() const { return m_deflatedBytes; }

private:
    void run(const char *data, std::size_t size, int flush);

    Output m_out;
    z_stream m_stream{};
    std::vector<char> m_buffer;
    std::uint32_t m_crc;
    std::uint64_t m_textBytes = 0;
    std::uint64_t m_deflatedBytes = 0;
};

// A zip package written front to back into an open file: each part as a local header and its deflated bytes, then
// the central directory. Throws WorkbookError (with `what` as the reason's subject) when a write fails or the
// package would outgrow what a zip without its 64-bit extension holds.
class ZipWriter {
public:
    ZipWriter(std::FILE *file, std::string what) : m_file(file), m_what(std::move(what)) {}

    // Starts a part of which the deflated bytes, with these sums, follow through writeData.
    void beginPart(const std::string &name, std::uint32_t crc, std::uint64_t textBytes, std::uint64_t deflatedBytes);
    void writeData(const char *data, std::size_t size);
    // A whole part at once.
    void addPart(const std::string &name, const std::string &text);
    // Writes the central directory; the file is complete once flushed.
    void finish();

    // The sum and size of every byte written, to check the file against once it is closed.
    std::uint32_t fileCrc() const { return m_fileCrc; }
    std::uint64_t fileBytes() const { return m_offset; }

private:
    struct Entry {
        std::string name;
        std::uint32_t crc;
        std::uint32_t textBytes;
        std::uint32_t deflatedBytes;
        std::uint32_t offset;
    };
    void put(const std::string &bytes);
    std::uint32_t fits(std::uint64_t value) const;

    std::FILE *m_file;
    std::string m_what;
    std::vector<Entry> m_entries;
    std::uint64_t m_offset = 0;
    std::uint32_t m_fileCrc = 0;
};

// Why the closed file is not the `bytes` bytes of sum `crc` that were written to it, or empty text when it is.
std::string whyNotAsWritten(const std::string &path, std::uint32_t crc, std::uint64_t bytes);
