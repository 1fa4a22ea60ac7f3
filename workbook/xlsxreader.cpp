// Reading one named sheet of an xlsx workbook: libzip for the package, a streaming scanner for its XML.
#include "workbook/xlsxreader.h"

#include "workbook/dateserial.h"
#include "workbook/escapes.h"
#include "workbook/xmlscanner.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::size_t maxRows = 1048576;
constexpr std::size_t maxColumns = 16384;
// Excel holds 32,767 characters in a cell; this leaves room for other producers while bounding memory.
constexpr std::size_t maxStringBytes = 16u << 20;
// Lists that a few kilobytes of deflated XML could make endless are capped far above real workbooks: Excel holds
// 64,000 cell formats, and a workbook with thousands of sheets is already rare.
constexpr std::size_t maxSheets = 10000;
constexpr std::size_t maxCellFormats = 64000;
constexpr std::size_t maxNumberFormats = 64000;
constexpr std::size_t maxRelationships = 100000;

using Event = XmlScanner::Event;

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

std::string lowerCase(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Relationship {
    std::string type;
    std::string target; // part name, resolved against the source part
};

// Resolves a relationship target against the folder of the part that refers to it.
std::string resolvePartName(const std::string &sourcePart, const std::string &target) {
    std::string joined;
    if (!target.empty() && target[0] == '/') {
        joined = target.substr(1);
    } else {
        std::size_t slash = sourcePart.rfind('/');
        joined = (slash == std::string::npos ? std::string() : sourcePart.substr(0, slash + 1)) + target;
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t slash = joined.find('/', start);
        if (slash == std::string::npos)
            slash = joined.size();
        std::string segment = joined.substr(start, slash - start);
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = slash + 1;
    }
    std::string result;
    for (const std::string &segment : segments)
        result += (result.empty() ? "" : "/") + segment;
    return result;
}

bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void refuseLongList(const std::string &label, const std::string &partName, std::size_t limit,
                                 const char *entries) {
    throw WorkbookError("'" + label + "' is not a readable xlsx workbook: part '" + partName + "' lists more than " +
                        std::to_string(limit) + " " + entries);
}

class Package {
public:
    Package(zip_t *zip, std::string label, const XlsxReadLimits &limits)
        : m_zip(zip), m_label(std::move(label)), m_limits(limits), m_budget(m_label, limits.maxTableBytes) {}
    ~Package() { zip_discard(m_zip); }
    Package(const Package &) = delete;
    Package &operator=(const Package &) = delete;

    const std::string &label() const { return m_label; }
    const XlsxReadLimits &limits() const { return m_limits; }
    // Everything the read keeps, from the list of sheets to the cells, counts against one budget.
    Budget &budget() { return m_budget; }

    std::optional<zip_uint64_t> locate(const std::string &partName) {
        zip_int64_t index = zip_name_locate(m_zip, partName.c_str(), 0);
        if (index < 0) // part names compare without case
            index = zip_name_locate(m_zip, partName.c_str(), ZIP_FL_NOCASE);
        if (index >= 0)
            return static_cast<zip_uint64_t>(index);
        // Some tools write entry names with backslashes ("xl\\workbook.xml").
        if (!m_normalisedNames) {
            m_normalisedNames.emplace();
            zip_int64_t count = zip_get_num_entries(m_zip, 0);
            for (zip_int64_t i = 0; i < count; ++i) {
                const char *name = zip_get_name(m_zip, static_cast<zip_uint64_t>(i), 0);
                if (!name || !std::strchr(name, '\\'))
                    continue;
                std::string normalised = lowerCase(name);
                std::replace(normalised.begin(), normalised.end(), '\\', '/');
                m_normalisedNames->emplace(std::move(normalised), static_cast<zip_uint64_t>(i));
            }
        }
        auto found = m_normalisedNames->find(lowerCase(partName));
        if (found == m_normalisedNames->end())
            return std::nullopt;
        return found->second;
    }

    bool has(const std::string &partName) { return locate(partName).has_value(); }

    // Streams the part through the scanner, calling handle(scanner, event) for every event; `where` names the
    // place in the part for failure messages.
    template <typename Handler>
    void scan(const std::string &partName, Handler handle, std::function<std::string()> where = {}) {
        std::optional<zip_uint64_t> index = locate(partName);
        if (!index)
            throw WorkbookError("'" + m_label + "' is not a valid xlsx workbook: part '" + partName + "' is missing");
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(m_zip, *index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
            stat.size > m_limits.maxInflatedBytes - m_inflated)
            throw tooLarge(partName);
        std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> file(zip_fopen_index(m_zip, *index, 0), zip_fclose);
        if (!file)
            throw WorkbookError("Cannot read part '" + partName + "' of '" + m_label +
                                "': " + zip_error_strerror(zip_get_error(m_zip)));
        XmlScanner scanner(
            [&](char *buffer, std::size_t capacity) -> std::size_t {
                zip_int64_t got = zip_fread(file.get(), buffer, capacity);
                if (got < 0)
                    throw WorkbookError("Cannot read part '" + partName + "' of '" + m_label +
                                        "': " + zip_error_strerror(zip_file_get_error(file.get())));
                m_inflated += static_cast<std::uint64_t>(got);
                if (m_inflated > m_limits.maxInflatedBytes)
                    throw tooLarge(partName);
                return static_cast<std::size_t>(got);
            },
            partName);
        scanner.setLocation(std::move(where));
        for (Event event = scanner.next(); event != Event::End; event = scanner.next())
            handle(scanner, event);
    }

    std::map<std::string, Relationship> relationships(const std::string &sourcePart) {
        std::size_t slash = sourcePart.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : sourcePart.substr(0, slash + 1);
        std::string file = slash == std::string::npos ? sourcePart : sourcePart.substr(slash + 1);
        std::string relsPart = folder + "_rels/" + file + ".rels";
        std::map<std::string, Relationship> result;
        if (!has(relsPart))
            return result;
        scan(relsPart, [&](XmlScanner &xml, Event event) {
            if (event != Event::StartElement || xml.name() != "Relationship" ||
                xml.attribute("TargetMode") == "External")
                return;
            if (result.size() == maxRelationships)
                refuseLongList(m_label, relsPart, maxRelationships, "relationships");
            Relationship &entry = result[std::string(xml.attribute("Id"))];
            entry = {std::string(xml.attribute("Type")),
                     resolvePartName(sourcePart, std::string(xml.attribute("Target")))};
            m_budget.addText(xml.attribute("Id").size() + entry.type.size() + entry.target.size());
        });
        return result;
    }

private:
    WorkbookError tooLarge(const std::string &partName) const {
        return WorkbookError("'" + m_label + "' is not a readable xlsx workbook: part '" + partName +
                             "' inflates beyond the limit of " + std::to_string(m_limits.maxInflatedBytes) + " bytes");
    }

    zip_t *m_zip;
    std::string m_label;
    XlsxReadLimits m_limits;
    Budget m_budget;
    std::uint64_t m_inflated = 0;
    // Lower-case entry names with "/" for "\\", made when a part is not found as named.
    std::optional<std::map<std::string, zip_uint64_t>> m_normalisedNames;
};

struct SheetEntry {
    std::string name;
    std::string relationshipId;
};

// Built-in 46 is "[h]:mm:ss", a duration.
bool isBuiltInDateFormat(long id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58);
}

template <typename Integer> bool parseInteger(std::string_view text, Integer &value) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool parseDouble(std::string_view text, double &value) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool isDateNotElapsed(const std::string &code) {
    return isDateFormatCode(code) && !isElapsedTimeFormatCode(code);
}

// Indexes of the cell formats (cellXfs) whose number format shows a date or time of day; elapsed time (a
// duration such as [h]:mm:ss, built-in format 46 among them) stays a number.
std::vector<bool> readDateStyles(Package &package, const std::string &stylesPart) {
    std::map<long, bool> customFormats;
    std::vector<long> cellFormatIds;
    std::size_t cellXfsDepth = 0;
    package.scan(stylesPart, [&](XmlScanner &xml, Event event) {
        if (event == Event::StartElement) {
            if (xml.name() == "numFmt") {
                long id;
                if (customFormats.size() == maxNumberFormats)
                    refuseLongList(package.label(), stylesPart, maxNumberFormats, "number formats");
                if (parseInteger(xml.attribute("numFmtId"), id))
                    customFormats[id] = isDateNotElapsed(std::string(xml.attribute("formatCode")));
            } else if (xml.name() == "cellXfs" && cellXfsDepth == 0) {
                cellXfsDepth = xml.depth();
            } else if (xml.name() == "xf" && cellXfsDepth != 0 && xml.depth() == cellXfsDepth + 1) {
                if (cellFormatIds.size() == maxCellFormats)
                    refuseLongList(package.label(), stylesPart, maxCellFormats, "cell formats");
                long id = 0;
                parseInteger(xml.attribute("numFmtId"), id);
                cellFormatIds.push_back(id);
            }
        } else if (event == Event::EndElement && xml.name() == "cellXfs" && xml.depth() + 1 == cellXfsDepth) {
            cellXfsDepth = 0;
        }
    });
    std::vector<bool> dateStyles(cellFormatIds.size());
    for (std::size_t i = 0; i < cellFormatIds.size(); ++i) {
        auto custom = customFormats.find(cellFormatIds[i]);
        dateStyles[i] = custom != customFormats.end() ? custom->second : isBuiltInDateFormat(cellFormatIds[i]);
    }
    return dateStyles;
}

void appendBounded(std::string &target, std::string_view text, XmlScanner &xml) {
    if (target.size() + text.size() > maxStringBytes)
        xml.fail("a string longer than " + std::to_string(maxStringBytes) + " bytes");
    target.append(text);
}

// Collects the text of an <si> or <is> string item: the <t> directly inside it or inside its rich-text runs
// (<r>), but not the phonetic runs (<rPh>).
class StringItemText {
public:
    void start(XmlScanner &xml, std::size_t itemDepth) {
        if (xml.name() == "t" && (xml.depth() == itemDepth + 1 || (xml.depth() == itemDepth + 2 && m_inRun)))
            m_inText = true;
        else if (xml.name() == "r" && xml.depth() == itemDepth + 1)
            m_inRun = true;
    }
    void end(XmlScanner &xml) {
        if (xml.name() == "t")
            m_inText = false;
        else if (xml.name() == "r")
            m_inRun = false;
    }
    void text(XmlScanner &xml) {
        if (m_inText)
            appendBounded(m_text, xml.text(), xml);
    }
    std::string take() {
        m_inText = m_inRun = false;
        std::string result = decodeXlsxEscapes(std::move(m_text));
        m_text.clear();
        return result;
    }

private:
    std::string m_text;
    bool m_inText = false;
    bool m_inRun = false;
};

using SharedStrings = std::vector<std::shared_ptr<const std::string>>;

// Each string once; cells refer to it, so a long string shown by many cells costs its bytes once.
SharedStrings readSharedStrings(Package &package, const std::string &part, Budget &budget) {
    SharedStrings strings;
    StringItemText item;
    std::size_t itemDepth = 0;
    auto where = [&] { return "shared string " + std::to_string(strings.size()); };
    package.scan(
        part,
        [&](XmlScanner &xml, Event event) {
            switch (event) {
            case Event::StartElement:
                if (itemDepth == 0 && xml.name() == "si")
                    itemDepth = xml.depth();
                else if (itemDepth != 0)
                    item.start(xml, itemDepth);
                break;
            case Event::EndElement:
                if (itemDepth != 0 && xml.depth() + 1 == itemDepth) {
                    std::string text = item.take();
                    budget.addText(text.size());
                    strings.push_back(std::make_shared<const std::string>(std::move(text)));
                    itemDepth = 0;
                } else if (itemDepth != 0) {
                    item.end(xml);
                }
                break;
            case Event::Text:
                item.text(xml);
                break;
            case Event::End:
                break;
            }
        },
        where);
    return strings;
}

// 0-based column of a reference such as "AB12", checking the row part too; false when malformed.
bool parseCellReference(std::string_view reference, std::size_t &column) {
    std::size_t i = 0;
    std::size_t value = 0;
    while (i < reference.size() && i < 4) {
        char c = reference[i];
        if (c >= 'A' && c <= 'Z')
            value = value * 26 + static_cast<std::size_t>(c - 'A' + 1);
        else if (c >= 'a' && c <= 'z')
            value = value * 26 + static_cast<std::size_t>(c - 'a' + 1);
        else
            break;
        ++i;
    }
    if (i == 0 || value > maxColumns)
        return false;
    std::size_t row;
    if (!parseInteger(reference.substr(i), row) || row < 1 || row > maxRows)
        return false;
    column = value - 1;
    return true;
}

std::string columnLetters(std::size_t column) {
    std::string letters;
    for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    return letters;
}

// An ISO 8601 date, date-time or time of day. A time of day alone reads as the serial number of that time would
// in the workbook's date system, so "10:10:10" and 0.4237... give the same date-time.
bool parseIsoDateTime(std::string_view text, bool date1904, DateTime &out) {
    std::string value(text.substr(0, 64));
    DateTime dt{};
    int consumed = 0;
    bool timeOnly = false;
    if (std::sscanf(value.c_str(), "%4d-%2d-%2d%n", &dt.year, &dt.month, &dt.day, &consumed) == 3) {
        const char *rest = value.c_str() + consumed;
        if (*rest == 'T' || *rest == ' ')
            std::sscanf(rest + 1, "%2d:%2d:%2d", &dt.hour, &dt.minute, &dt.second);
    } else if (std::sscanf(value.c_str(), "%2d:%2d:%2d", &dt.hour, &dt.minute, &dt.second) >= 2) {
        timeOnly = true;
    } else {
        return false;
    }
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31 || dt.hour < 0 || dt.hour > 23 || dt.minute < 0 ||
        dt.minute > 59 || dt.second < 0 || dt.second > 60)
        return false;
    if (timeOnly)
        return dateTimeFromSerial((dt.hour * 3600.0 + dt.minute * 60.0 + dt.second) / 86400.0, date1904, out);
    out = dt;
    return true;
}

bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A name already taken by a column to its left becomes "name.1", or "name.2" when that is taken too, and so on.
// Names are only ever added, so a suffix found taken stays taken: each name's search goes on where its last one
// stopped, and the whole header is renamed in linear time.
// The sets refer to the names in place: a name is settled before it is added and never changes after.
void renameRepeatedNames(std::vector<std::string> &names) {
    std::unordered_set<std::string_view> taken;
    std::unordered_map<std::string_view, std::size_t> nextSuffix;
    taken.reserve(names.size());
    for (std::string &name : names) {
        auto earlier = taken.find(name);
        if (earlier != taken.end()) {
            std::size_t &suffix = nextSuffix.try_emplace(*earlier, 1).first->second;
            std::string candidate;
            do {
                candidate = name + "." + std::to_string(suffix++);
            } while (taken.count(candidate) != 0);
            name = std::move(candidate);
        }
        taken.insert(name);
    }
}

class SheetReader {
public:
    SheetReader(const SharedStrings &sharedStrings, const std::vector<bool> &dateStyles, bool date1904, Budget &budget)
        : m_sharedStrings(sharedStrings), m_dateStyles(dateStyles), m_date1904(date1904), m_budget(budget) {}

    void handle(XmlScanner &xml, Event event) {
        switch (event) {
        case Event::StartElement:
            start(xml);
            break;
        case Event::EndElement:
            end(xml);
            break;
        case Event::Text:
            if (m_inValue)
                appendBounded(m_value, xml.text(), xml);
            else if (m_inInlineString)
                m_inline.text(xml);
            break;
        case Event::End:
            break;
        }
    }

    // Where the reader stands, for failure messages: the cell, or the row between cells.
    std::string location() const {
        if (m_inCell)
            return "cell " + columnLetters(m_column) + std::to_string(m_rowNumber);
        if (m_inRow)
            return "row " + std::to_string(m_rowNumber);
        return {};
    }

    SheetTable take(const std::string &sheetName) {
        std::size_t width = m_header.size();
        for (const SheetTable::Row &row : m_rows)
            width = std::max(width, row.size());
        m_header.resize(width);
        std::vector<std::string> names;
        names.reserve(width);
        for (std::size_t i = 0; i < width; ++i) {
            const CellValue &cell = m_header[i];
            names.push_back(cell.isEmpty() ? "Unnamed: " + std::to_string(i) : cell.cellText());
            // A copy even of a shared string: one long string in every header cell must not pass the budget.
            m_budget.addText(names.back().size());
        }
        renameRepeatedNames(names);
        for (SheetTable::Row &row : m_rows)
            row.resize(width);
        return SheetTable(std::move(names), std::move(m_rows), sheetName, std::move(m_sheetRows));
    }

private:
    void start(XmlScanner &xml) {
        std::string_view name = xml.name();
        if (m_inCell) {
            if (name == "v" && xml.depth() == m_cellDepth + 1) {
                m_inValue = true;
                m_hasValue = true;
            } else if (name == "is" && xml.depth() == m_cellDepth + 1) {
                m_inInlineString = true;
                m_hasInline = true;
            } else if (m_inInlineString) {
                m_inline.start(xml, m_cellDepth + 1);
            }
        } else if (name == "c" && m_inRow) {
            startCell(xml);
        } else if (name == "row" && m_inSheetData) {
            startRow(xml);
        } else if (name == "sheetData") {
            m_inSheetData = true;
        }
    }

    void end(XmlScanner &xml) {
        std::string_view name = xml.name();
        if (m_inCell) {
            if (xml.depth() + 1 == m_cellDepth) {
                endCell(xml);
            } else if (name == "v" && xml.depth() == m_cellDepth) {
                m_inValue = false;
            } else if (name == "is" && xml.depth() == m_cellDepth) {
                m_inInlineString = false;
            } else if (m_inInlineString) {
                m_inline.end(xml);
            }
        } else if (name == "row" && m_inRow) {
            endRow();
        } else if (name == "sheetData") {
            m_inSheetData = false;
        }
    }

    void startRow(XmlScanner &xml) {
        m_inRow = true;
        m_column = 0;
        std::size_t number = m_rowNumber + 1;
        if (xml.hasAttribute("r") && !parseInteger(xml.attribute("r"), number))
            xml.fail("a row with a malformed number");
        if (number < 1 || number > maxRows)
            xml.fail("row number " + std::to_string(number) + " is out of range");
        m_rowNumber = number;
        m_rowHasValue = false;
        m_row.clear();
        // Most sheets are narrow: their rows get the width at once instead of growing cell by cell. A wide one
        // stays sparse until the table is built, which the budget has allowed by then.
        m_row.reserve(std::min<std::size_t>(m_width, 256));
    }

    void endRow() {
        m_inRow = false;
        if (!m_rowHasValue)
            return;
        m_width = std::max(m_width, m_row.size());
        if (!m_haveHeader) {
            m_header = std::move(m_row);
            m_haveHeader = true;
        } else {
            m_rows.push_back(std::move(m_row));
            m_sheetRows.push_back(m_rowNumber);
        }
        m_row = SheetTable::Row();
    }

    void startCell(XmlScanner &xml) {
        m_inCell = true;
        m_cellDepth = xml.depth();
        if (xml.hasAttribute("r")) {
            if (!parseCellReference(xml.attribute("r"), m_column))
                xml.fail("a malformed or out-of-range cell reference '" + std::string(xml.attribute("r")) + "'");
        } else if (m_column >= maxColumns) {
            xml.fail("a cell beyond the last column");
        }
        std::string_view type = xml.attribute("t");
        m_type = type.empty()          ? 'n'
                 : type == "s"         ? 's'
                 : type == "str"       ? 'f'
                 : type == "inlineStr" ? 'i'
                 : type == "b"         ? 'b'
                 : type == "e"         ? 'e'
                 : type == "d"         ? 'd'
                 : type == "n"         ? 'n'
                                       : 'f';
        m_dateStyle = false;
        std::size_t style;
        if (xml.hasAttribute("s") && parseInteger(xml.attribute("s"), style) && style < m_dateStyles.size())
            m_dateStyle = m_dateStyles[style];
        m_value.clear();
        m_hasValue = m_hasInline = false;
    }

    void endCell(XmlScanner &xml) {
        CellValue value = cellValue(xml);
        if (!value.isEmpty()) {
            if (m_row.size() <= m_column) {
                // Every row of the table ends up as wide as the widest: count that before allocating any of it.
                std::uint64_t width = std::max<std::uint64_t>(m_width, m_column + 1);
                std::uint64_t rows = m_rows.size() + 1 + (m_haveHeader ? 1 : 0);
                m_budget.checkCells(width * rows);
                m_row.resize(m_column + 1);
            }
            m_row[m_column] = std::move(value);
            m_rowHasValue = true;
        }
        m_inCell = m_inValue = m_inInlineString = false;
        ++m_column;
    }

    [[noreturn]] void badCell(XmlScanner &xml, const std::string &what) { xml.fail(what); }

    CellValue ownText(std::string text) {
        if (text.empty())
            return {};
        m_budget.addText(text.size());
        return CellValue::fromText(std::move(text));
    }

    // An empty or blank value (<v/>, <v> </v>) is an empty cell whatever the type; only a formula's text
    // result keeps its blanks, as they are its text.
    CellValue cellValue(XmlScanner &xml) {
        if (m_type == 'i')
            return ownText(m_hasInline ? m_inline.take() : m_value);
        if (m_type == 'f')
            return ownText(std::move(m_value));
        if (isBlank(m_value))
            return {};
        switch (m_type) {
        case 's': {
            std::size_t index;
            if (!parseInteger(std::string_view(m_value), index))
                badCell(xml, "a malformed shared-string index");
            if (index >= m_sharedStrings.size())
                badCell(xml, "shared-string index " + std::to_string(index) + " is out of range (" +
                                 std::to_string(m_sharedStrings.size()) + " strings)");
            const std::shared_ptr<const std::string> &text = m_sharedStrings[index];
            return text->empty() ? CellValue() : CellValue::fromSharedText(text);
        }
        case 'e':
            return ownText(std::move(m_value));
        case 'b':
            if (m_value == "1" || m_value == "true")
                return CellValue::fromBoolean(true);
            if (m_value == "0" || m_value == "false")
                return CellValue::fromBoolean(false);
            badCell(xml, "a malformed boolean");
        case 'd': {
            DateTime dateTime;
            if (!parseIsoDateTime(m_value, m_date1904, dateTime))
                badCell(xml, "a malformed date");
            return CellValue::fromDateTime(dateTime);
        }
        default: {
            double number;
            if (!parseDouble(m_value, number))
                badCell(xml, "a malformed number");
            DateTime dateTime;
            if (m_dateStyle && dateTimeFromSerial(number, m_date1904, dateTime))
                return CellValue::fromDateTime(dateTime);
            return CellValue::fromNumber(number);
        }
        }
    }

    const SharedStrings &m_sharedStrings;
    const std::vector<bool> &m_dateStyles;
    bool m_date1904;
    Budget &m_budget;

    bool m_inSheetData = false;
    bool m_inRow = false;
    bool m_inCell = false;
    bool m_inValue = false;
    bool m_inInlineString = false;
    bool m_hasValue = false;
    bool m_hasInline = false;
    bool m_rowHasValue = false;
    bool m_haveHeader = false;
    bool m_dateStyle = false;
    char m_type = 'n';
    std::size_t m_cellDepth = 0;
    std::size_t m_rowNumber = 0;
    std::size_t m_column = 0;
    std::size_t m_width = 0;
    std::string m_value;
    StringItemText m_inline;
    SheetTable::Row m_row;
    SheetTable::Row m_header;
    std::vector<SheetTable::Row> m_rows;
    std::vector<std::size_t> m_sheetRows;
};

SheetTable readPackage(Package &package, const std::string &sheetName) {
    std::string workbookPart;
    for (const auto &entry : package.relationships("")) {
        if (endsWith(entry.second.type, "/officeDocument"))
            workbookPart = entry.second.target;
    }
    if (workbookPart.empty())
        workbookPart = "xl/workbook.xml";
    if (!package.has(workbookPart))
        throw WorkbookError("'" + package.label() + "' is not an xlsx workbook: it holds no workbook part");

    std::vector<SheetEntry> sheets;
    bool date1904 = false;
    package.scan(workbookPart, [&](XmlScanner &xml, Event event) {
        if (event != Event::StartElement)
            return;
        if (xml.name() == "sheet") {
            if (sheets.size() == maxSheets)
                refuseLongList(package.label(), workbookPart, maxSheets, "sheets");
            sheets.push_back({std::string(xml.attribute("name")), std::string(xml.attribute("id"))});
            package.budget().addText(sheets.back().name.size() + sheets.back().relationshipId.size());
        } else if (xml.name() == "workbookPr")
            date1904 = xml.attribute("date1904") == "1" || xml.attribute("date1904") == "true";
    });

    const SheetEntry *sheet = nullptr;
    for (const SheetEntry &entry : sheets) {
        if (entry.name == sheetName) {
            sheet = &entry;
            break;
        }
    }
    if (!sheet) {
        std::string existing;
        for (const SheetEntry &entry : sheets)
            existing += (existing.empty() ? "'" : ", '") + entry.name + "'";
        throw WorkbookError("Sheet '" + sheetName + "' not found in '" + package.label() +
                            "'; its sheets are: " + (existing.empty() ? "none" : existing));
    }

    std::map<std::string, Relationship> relationships = package.relationships(workbookPart);
    auto sheetRelationship = relationships.find(sheet->relationshipId);
    if (sheetRelationship == relationships.end())
        throw WorkbookError("'" + package.label() + "' is not a valid xlsx workbook: sheet '" + sheetName +
                            "' refers to no part");
    std::string stylesPart;
    std::string sharedStringsPart;
    for (const auto &entry : relationships) {
        if (endsWith(entry.second.type, "/styles"))
            stylesPart = entry.second.target;
        else if (endsWith(entry.second.type, "/sharedStrings"))
            sharedStringsPart = entry.second.target;
    }

    Budget &budget = package.budget();
    std::vector<bool> dateStyles;
    if (!stylesPart.empty() && package.has(stylesPart))
        dateStyles = readDateStyles(package, stylesPart);
    SharedStrings sharedStrings;
    if (!sharedStringsPart.empty() && package.has(sharedStringsPart))
        sharedStrings = readSharedStrings(package, sharedStringsPart, budget);

    SheetReader reader(sharedStrings, dateStyles, date1904, budget);
    package.scan(
        sheetRelationship->second.target, [&](XmlScanner &xml, Event event) { reader.handle(xml, event); },
        [&] { return reader.location(); });
    return reader.take(sheetName);
}

// A workbook saved with a password is no zip archive but a compound file (CFB) with an "EncryptionInfo" stream;
// the signature and the stream's name in the directory (UTF-16) tell it. `read` fills a buffer, 0 at the end.
template <typename Read> bool isEncryptedWorkbook(Read read) {
    static const unsigned char signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::string name;
    for (char c : std::string_view("EncryptionInfo")) {
        name += c;
        name += '\0';
    }
    std::vector<char> buffer(1 << 16);
    std::size_t got = read(buffer.data(), buffer.size());
    if (got < sizeof signature || std::memcmp(buffer.data(), signature, sizeof signature) != 0)
        return false;
    std::string window;
    do {
        window.append(buffer.data(), got);
        if (window.find(name) != std::string::npos)
            return true;
        window.erase(0, window.size() - std::min(window.size(), name.size() - 1));
    } while ((got = read(buffer.data(), buffer.size())) > 0);
    return false;
}

template <typename Read> std::string openErrorText(const std::string &label, zip_error_t *error, Read read) {
    if (zip_error_code_zip(error) == ZIP_ER_NOZIP) {
        if (isEncryptedWorkbook(read))
            return "'" + label + "' is encrypted (saved with a password); save it without a password and try again";
        return "'" + label + "' is not an xlsx workbook (it is not a zip archive)";
    }
    return "Cannot open workbook '" + label + "': " + zip_error_strerror(error);
}

} // namespace

bool isElapsedTimeFormatCode(const std::string &code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '"') {
            std::size_t close = code.find('"', i + 1);
            if (close == std::string::npos)
                return false;
            i = close;
        } else if (code[i] == '\\') {
            ++i;
        } else if (code[i] == '[') {
            std::size_t close = code.find(']', i + 1);
            if (close == std::string::npos)
                return false;
            std::string inside = lowerCase(code.substr(i + 1, close - i - 1));
            if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'm' || inside[0] == 's') &&
                inside.find_first_not_of(inside[0]) == std::string::npos)
                return true;
            i = close;
        }
    }
    return false;
}

bool isDateFormatCode(const std::string &code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '"') {
            std::size_t close = code.find('"', i + 1);
            if (close == std::string::npos)
                return false;
            i = close;
        } else if (c == '[') {
            std::size_t close = code.find(']', i + 1);
            if (close == std::string::npos)
                return false;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i; // the next character is shown literally, or is padding or fill
        } else if (std::string_view("dDmMyYhHsS").find(c) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

SheetTable readSheet(const std::string &path, const std::string &sheetName, const XlsxReadLimits &limits) {
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        throw WorkbookError("Workbook '" + path + "' not found");
    if (std::filesystem::is_directory(path, error))
        throw WorkbookError("'" + path + "' is a directory, not an xlsx workbook");
    int code = 0;
    zip_t *zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!zip) {
        zip_error_t zipError;
        zip_error_init_with_code(&zipError, code);
        std::ifstream file(path, std::ios::binary);
        std::string message = openErrorText(path, &zipError, [&](char *buffer, std::size_t capacity) {
            file.read(buffer, static_cast<std::streamsize>(capacity));
            return static_cast<std::size_t>(file.gcount());
        });
        zip_error_fini(&zipError);
        throw WorkbookError(message);
    }
    Package package(zip, path, limits);
    return readPackage(package, sheetName);
}

SheetTable readSheetFromMemory(const void *data, std::size_t size, const std::string &sheetName,
                               const std::string &label, const XlsxReadLimits &limits) {
    zip_error_t zipError;
    zip_error_init(&zipError);
    zip_source_t *source = zip_source_buffer_create(data, size, 0, &zipError);
    zip_t *zip = source ? zip_open_from_source(source, ZIP_RDONLY, &zipError) : nullptr;
    if (!zip) {
        if (source)
            zip_source_free(source);
        std::size_t offset = 0;
        std::string message = openErrorText(label, &zipError, [&](char *buffer, std::size_t capacity) {
            std::size_t count = std::min(capacity, size - offset);
            if (count > 0)
                std::memcpy(buffer, static_cast<const char *>(data) + offset, count);
            offset += count;
            return count;
        });
        zip_error_fini(&zipError);
        throw WorkbookError(message);
    }
    zip_error_fini(&zipError);
    Package package(zip, label, limits);
    return readPackage(package, sheetName);
}
