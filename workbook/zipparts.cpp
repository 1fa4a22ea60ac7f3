// Deflating the parts of a zip package as they come, and writing the package itself.
#include "workbook/zipparts.h"
#include "platform/files.h"

#include "workbook/workbookerror.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr std::size_t kBufferBytes = 1 << 16;
// 1980-01-01 00:00, the earliest time a zip entry holds, as libxlsxwriter writes it.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kDeflated = 8;

// Lowest byte first, as zip headers need: 0x04034b50 in 4 bytes goes out as 50 4B 03 04. Bits
// above the requested width are dropped, so sizes and offsets pass through fits() first.
void putLittle(std::string &out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

// m_stream is zeroed by its initialiser in the class, which makes zlib use its default allocators.
DeflateSink::DeflateSink(Output out, int level)
    : m_out(std::move(out)), m_buffer(kBufferBytes), m_crc(static_cast<std::uint32_t>(crc32(0, nullptr, 0))) {
    // Raw deflate (negative window bits): the zip entry carries its own sum.
    if (deflateInit2(&m_stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw WorkbookError("zlib could not start a deflate stream");
}

DeflateSink::~DeflateSink() {
    deflateEnd(&m_stream);
}

// The sum and size are of the text before deflating, as the zip headers want; run() counts the
// deflated bytes.
void DeflateSink::write(const char *data, std::size_t size) {
    m_crc = static_cast<std::uint32_t>(crc32_z(m_crc, reinterpret_cast<const Bytef *>(data), size));
    m_textBytes += size;
    run(data, size, Z_NO_FLUSH);
}

// A sync flush closes the current block and adds an empty stored one, which pads the output to a
// byte boundary without marking the stream's end. Z_FINISH writes the final block, after which
// this sink can take no more text.
void DeflateSink::end(bool more) {
    run(nullptr, 0, more ? Z_SYNC_FLUSH : Z_FINISH);
}

// The loop body runs at least once, so that end(), which passes no data, still reaches deflate
// with its flush.
void DeflateSink::run(const char *data, std::size_t size, int flush) {
    // zlib takes at most 4 GiB at a time.
    do {
        const std::size_t now = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_stream.avail_in = static_cast<uInt>(now);
        // Only the last piece carries the caller's flush. With a 32-bit uInt, a 5 GiB text goes in
        // as 4294967295 bytes with Z_NO_FLUSH and then the remaining 1073741825 with the flush.
        const int step = now == size ? flush : Z_NO_FLUSH;
        int result;
        // A completely filled buffer may mean zlib holds more output, so deflate is called again
        // until it leaves room. If nothing was left after all, it returns Z_BUF_ERROR, which is
        // harmless and so isn't treated as a failure.
        do {
            m_stream.next_out = reinterpret_cast<Bytef *>(m_buffer.data());
            m_stream.avail_out = static_cast<uInt>(m_buffer.size());
            result = deflate(&m_stream, step);
            if (result == Z_STREAM_ERROR)
                throw WorkbookError("zlib failed while deflating");
            const std::size_t made = m_buffer.size() - m_stream.avail_out;
            // Deflate often just gathers input and makes no output yet; the callback is then
            // skipped.
            if (made > 0) {
                m_deflatedBytes += made;
                m_out(m_buffer.data(), made);
            }
        } while (m_stream.avail_out == 0 || (step == Z_FINISH && result != Z_STREAM_END));
        data += now;
        size -= now;
    } while (size > 0);
}

// Guards the 32-bit header fields: 4294967295 passes, 4294967296 throws.
std::uint32_t ZipWriter::fits(std::uint64_t value) const {
    if (value > std::numeric_limits<std::uint32_t>::max())
        throw WorkbookError(m_what + ": the workbook would be larger than 4 GiB");
    return static_cast<std::uint32_t>(value);
}

void ZipWriter::put(const std::string &bytes) {
    writeData(bytes.data(), bytes.size());
}

void ZipWriter::writeData(const char *data, std::size_t size) {
    if (size == 0)
        return;
    if (std::fwrite(data, 1, size, m_file) != size) {
        // Saved at once, as building the message could change errno.
        const int error = errno;
        throw WorkbookError(m_what + ": " +
                            (platform::isNoRoomError(error) ? "no room on the disk (" + platform::errorText(error) + ")"
                                                            : platform::errorText(error)));
    }
    // Counted only after a full write, so m_offset is also the position where the next header will
    // start.
    m_fileCrc = static_cast<std::uint32_t>(crc32_z(m_fileCrc, reinterpret_cast<const Bytef *>(data), size));
    m_offset += size;
}

void ZipWriter::beginPart(const std::string &name, std::uint32_t crc, std::uint64_t textBytes,
                          std::uint64_t deflatedBytes) {
    // The offset is taken before the header is written, as the central directory must point at the
    // header itself. The size checks also throw here before a byte of this part is out.
    const Entry entry{name, crc, fits(textBytes), fits(deflatedBytes), fits(m_offset)};
    std::string header;
    putLittle(header, 0x04034b50, 4);
    putLittle(header, kVersion, 2);
    // No flag announces sums after the data, so the header must hold the final ones; that is why
    // callers deflate a part before beginning it.
    putLittle(header, 0, 2); // flags
    putLittle(header, kDeflated, 2);
    putLittle(header, kDosTime, 2);
    putLittle(header, kDosDate, 2);
    putLittle(header, entry.crc, 4);
    putLittle(header, entry.deflatedBytes, 4);
    putLittle(header, entry.textBytes, 4);
    putLittle(header, name.size(), 2);
    putLittle(header, 0, 2); // extra field
    header += name;
    put(header);
    m_entries.push_back(entry);
}

// The deflated text is kept in memory because the header in front of it needs its size and sum.
void ZipWriter::addPart(const std::string &name, const std::string &text) {
    std::string deflated;
    DeflateSink sink([&deflated](const char *data, std::size_t size) { deflated.append(data, size); },
                     Z_DEFAULT_COMPRESSION);
    sink.write(text);
    sink.end(false);
    beginPart(name, sink.crc(), sink.textBytes(), sink.deflatedBytes());
    put(deflated);
}

// Call once, after the last part's data: the directory starts at the current offset and repeats
// each entry's sums with the place of its local header.
void ZipWriter::finish() {
    const std::uint32_t start = fits(m_offset);
    std::string directory;
    for (const Entry &entry : m_entries) {
        putLittle(directory, 0x02014b50, 4);
        putLittle(directory, kVersion, 2); // made by
        putLittle(directory, kVersion, 2); // needed
        putLittle(directory, 0, 2);        // flags
        putLittle(directory, kDeflated, 2);
        putLittle(directory, kDosTime, 2);
        putLittle(directory, kDosDate, 2);
        putLittle(directory, entry.crc, 4);
        putLittle(directory, entry.deflatedBytes, 4);
        putLittle(directory, entry.textBytes, 4);
        putLittle(directory, entry.name.size(), 2);
        putLittle(directory, 0, 2); // extra field
        putLittle(directory, 0, 2); // comment
        putLittle(directory, 0, 2); // disk
        putLittle(directory, 0, 2); // internal attributes
        putLittle(directory, 0, 4); // external attributes
        putLittle(directory, entry.offset, 4);
        directory += entry.name;
    }
    // The end record counts entries in 16 bits. Nothing of the directory has been written yet when
    // this throws.
    if (m_entries.size() > 0xFFFF)
        throw WorkbookError(m_what + ": too many parts for a zip package");
    // Taken before the end record is appended to the same string, so it covers the entries alone.
    const std::uint32_t size = fits(directory.size());
    putLittle(directory, 0x06054b50, 4);
    putLittle(directory, 0, 2);
    putLittle(directory, 0, 2);
    // The count appears twice, for this disk and for the whole package, which are the same here.
    putLittle(directory, m_entries.size(), 2);
    putLittle(directory, m_entries.size(), 2);
    putLittle(directory, size, 4);
    putLittle(directory, start, 4);
    putLittle(directory, 0, 2); // comment
    put(directory);
    // Called only for its check: the directory itself may have pushed the package past the limit.
    fits(m_offset);
}

// Call it after the file is closed, or bytes still in the writer's stdio buffer would be missing
// from what is read here.
std::string whyNotAsWritten(const std::string &path, std::uint32_t crc, std::uint64_t bytes) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
        return "the written workbook cannot be read back (" + std::string(std::strerror(errno)) + ")";
    std::vector<char> buffer(1 << 20);
    // Zero is the starting value of a CRC-32, and ZipWriter starts from it too, so both sums match
    // when the bytes do, however they were split into chunks.
    std::uint32_t sum = 0;
    std::uint64_t read = 0;
    std::size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        sum = static_cast<std::uint32_t>(crc32_z(sum, reinterpret_cast<const Bytef *>(buffer.data()), got));
        read += got;
    }
    // fread returns 0 at the end and on an error alike; only ferror tells them apart.
    if (std::ferror(file.get()))
        return "the written workbook cannot be read back";
    if (read != bytes || sum != crc)
        return "the written workbook came out incomplete; is the disk full?";
    return {};
}
