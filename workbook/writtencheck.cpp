// Reading a written workbook back before it replaces its target.
#include "workbook/writtencheck.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Counts "<row ", "</row>" and "<c " in a part read in chunks; markup in texts is escaped, so only tags count.
class TagCounter {
public:
    void feed(const char *data, std::size_t size) {
        if (size < 2 * tagLength) {
            // A short chunk joins the bytes carried over; a tag that may run on into the next chunk waits for it.
            std::string window = m_carry + std::string(data, size);
            std::size_t end = window.size() > tagLength ? window.size() - tagLength : 0;
            scan(window.data(), window.size(), end);
            m_carry.assign(window, end, std::string::npos);
        } else {
            // The tags that began in the bytes carried over, read on into this chunk; then the chunk in place, but
            // for its last bytes, which are carried over in turn.
            const std::string boundary = m_carry + std::string(data, tagLength);
            scan(boundary.data(), boundary.size(), m_carry.size());
            scan(data, size, size - tagLength);
            m_carry.assign(data + size - tagLength, tagLength);
        }
        // Only the end of the part matters here: the last 64 bytes of the chunk, not all of it.
        std::size_t keep = std::min<std::size_t>(size, 64);
        m_last.append(data + size - keep, keep);
        if (m_last.size() > 64)
            m_last.erase(0, m_last.size() - 64);
    }

    void finish() {
        scan(m_carry.data(), m_carry.size(), m_carry.size());
        m_carry.clear();
    }

    bool endsWith(std::string_view text) const {
        std::string_view last(m_last);
        while (!last.empty() && std::isspace(static_cast<unsigned char>(last.back())))
            last.remove_suffix(1);
        return last.size() >= text.size() && last.substr(last.size() - text.size()) == text;
    }

    std::uint64_t rowStarts = 0;
    std::uint64_t rowEnds = 0;
    std::uint64_t cells = 0;

private:
    static constexpr std::size_t tagLength = 6;

    // The tag that may start at `tag`, of which `available` bytes are known.
    void count(const char *tag, std::size_t available) {
        std::string_view view(tag, std::min(available, tagLength));
        if (view.substr(0, 5) == "<row ")
            ++rowStarts;
        else if (view == "</row>")
            ++rowEnds;
        else if (view.substr(0, 3) == "<c ")
            ++cells;
    }

    // Counts the tags that start before `end` among `size` bytes. Eight bytes at a time: the bytes of
    // word ^ "<<<<<<<<" that are zero mark the '<'s, and ~(((x & low) + low) | x | low) has exactly their high bits.
    void scan(const char *data, std::size_t size, std::size_t end) {
        constexpr std::uint64_t low = 0x7F7F7F7F7F7F7F7Fu;
        constexpr std::uint64_t opens = 0x3C3C3C3C3C3C3C3Cu;
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the lowest byte of a word comes first");
        std::size_t at = 0;
        for (; at + 8 <= end; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + at, sizeof word);
            const std::uint64_t x = word ^ opens;
            std::uint64_t marks = ~(((x & low) + low) | x | low);
            while (marks != 0) {
                const std::size_t offset = static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;
                count(data + at + offset, size - at - offset);
                marks &= marks - 1;
            }
        }
        for (; at < end; ++at) {
            if (data[at] == '<')
                count(data + at, size - at);
        }
    }

    std::string m_carry;
    std::string m_last;
};

} // namespace

std::string whyIncomplete(const std::string &file, const std::vector<SheetCount> &sheets) {
    int code = 0;
    std::unique_ptr<zip_t, void (*)(zip_t *)> zip(zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code),
                                                  zip_discard);
    if (!zip)
        return "the written workbook is no complete zip archive";
    std::vector<char> buffer(1 << 16);
    zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
    std::size_t sheetsFound = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char *name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), 0);
        std::string entry = name ? name : "";
        std::size_t sheet = sheets.size();
        if (std::sscanf(entry.c_str(), "xl/worksheets/sheet%zu.xml", &sheet) == 1 && sheet >= 1 &&
            entry == "xl/worksheets/sheet" + std::to_string(sheet) + ".xml")
            --sheet;
        else
            sheet = sheets.size();
        std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> part(
            zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0), zip_fclose);
        if (!part)
            return "the written workbook cannot be read back";
        TagCounter counter;
        zip_int64_t got;
        while ((got = zip_fread(part.get(), buffer.data(), buffer.size())) > 0) {
            if (sheet < sheets.size())
                counter.feed(buffer.data(), static_cast<std::size_t>(got));
        }
        counter.finish();
        if (got < 0)
            return "part '" + entry + "' of the written workbook is damaged (" +
                   zip_error_strerror(zip_file_get_error(part.get())) + ")";
        if (sheet < sheets.size()) {
            ++sheetsFound;
            if (counter.rowStarts != sheets[sheet].rows || counter.rowEnds != sheets[sheet].rows ||
                counter.cells != sheets[sheet].cells || !counter.endsWith("</worksheet>"))
                return "the written workbook came out incomplete (sheet " + std::to_string(sheet + 1) +
                       "); is the disk full?";
        }
    }
    if (sheetsFound != sheets.size())
        return "the written workbook lacks a sheet";
    return {};
}
