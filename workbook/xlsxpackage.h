// The zip package of an xlsx workbook: its parts, streamed through the XML scanner, and their relationships.
#pragma once

#include "workbook/workbookerror.h"
#include "workbook/xlsxreader.h"
#include "workbook/xmlscanner.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

struct zip;

namespace xlsx {

// Memory a read builds, counted before it is allocated.
class Budget {
public:
    Budget(std::string label, std::uint64_t limit) : m_label(std::move(label)), m_limit(limit) {}

    // A text of this many bytes is about to be kept.
    void addText(std::size_t bytes) {
        m_textBytes += bytes + textOverhead;
        if (m_textBytes > m_limit)
            throw WorkbookError("'" + m_label + "' is too large to read: its texts would need more than " +
                                std::to_string(m_limit) + " bytes");
    }

    // A table of this many cells is about to be built.
    void checkCells(std::uint64_t cells) const {
        if (cells > (m_limit - std::min(m_limit, m_textBytes)) / sizeof(CellValue))
            throw WorkbookError("'" + m_label + "' is too large to read: the sheet would need " +
                                std::to_string(cells) + " cells");
    }

private:
    // A kept text costs its string object and the allocation around it besides its bytes.
    static constexpr std::size_t textOverhead = 64;
    std::string m_label;
    std::uint64_t m_limit;
    std::uint64_t m_textBytes = 0;
};

struct Relationship {
    std::string type;
    std::string target; // part name, resolved against the source part
};

// Resolves a relationship target against the folder of the part that refers to it.
std::string resolvePartName(const std::string &sourcePart, const std::string &target);

std::string asciiLowerCase(std::string text);

// Refuses a part whose list of entries runs past the cap set for it.
[[noreturn]] void refuseLongList(const std::string &label, const std::string &partName, std::size_t limit,
                                 const char *entries);

class Package {
public:
    // Throw WorkbookError for a file that is missing, no zip archive (an encrypted workbook named as such) or
    // unreadable; `label` names the workbook in every message.
    static std::unique_ptr<Package> openFile(const std::string &path, const XlsxReadLimits &limits);
    static std::unique_ptr<Package> openMemory(const void *data, std::size_t size, const std::string &label,
                                               const XlsxReadLimits &limits);
    ~Package();
    Package(const Package &) = delete;
    Package &operator=(const Package &) = delete;

    const std::string &label() const { return m_label; }
    const XlsxReadLimits &limits() const { return m_limits; }
    // Everything the read keeps, from the list of sheets to the cells, counts against one budget.
    Budget &budget() { return m_budget; }

    bool has(const std::string &partName) { return locate(partName).has_value(); }

    // A scanner over the part, inflated as it is read; `where` names the place in the part for failure messages.
    XmlScanner open(const std::string &partName, std::function<std::string()> where = {});

    // Streams the part through the scanner, calling handle(scanner, event) for every event.
    template <typename Handler>
    void scan(const std::string &partName, Handler handle, std::function<std::string()> where = {}) {
        XmlScanner scanner = open(partName, std::move(where));
        for (XmlScanner::Event event = scanner.next(); event != XmlScanner::Event::End; event = scanner.next())
            handle(scanner, event);
    }

    // The relationships of the part by their ids; external targets are left out.
    std::map<std::string, Relationship> relationships(const std::string &sourcePart);

private:
    Package(zip *archive, std::string label, const XlsxReadLimits &limits);
    void indexEntries();
    std::optional<std::uint64_t> locate(const std::string &partName);
    WorkbookError tooLarge(const std::string &partName) const;

    zip *m_zip;
    std::string m_label;
    XlsxReadLimits m_limits;
    Budget m_budget;
    std::uint64_t m_inflated = 0;
    // Every entry by its name in lower case with "/" for "\\".
    std::unordered_map<std::string, std::uint64_t> m_partIndexes;
};

} // namespace xlsx
