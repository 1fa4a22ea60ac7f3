// The sheet part of a workbook, read into a table.
#include "workbook/sheetreader.h"

#include "workbook/dateserial.h"
#include "workbook/tablememory.h"
#include "workbook/xlsxnumbers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace xlsx {

namespace {

constexpr std::size_t maxRows = 1048576;
constexpr std::size_t maxColumns = 16384;

using Event = XmlScanner::Event;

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
    // The row's digits as sheets write them, or else with the blanks parseInteger allows.
    std::string_view digits = reference.substr(i);
    std::size_t row = 0;
    bool plain = !digits.empty() && digits.size() <= 7;
    for (std::size_t k = 0; plain && k < digits.size(); ++k) {
        plain = digits[k] >= '0' && digits[k] <= '9';
        row = row * 10 + static_cast<std::size_t>(digits[k] - '0');
    }
    if ((!plain && !parseInteger(digits, row)) || row < 1 || row > maxRows)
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

// At most 40 bytes of a cell's value for a message.
std::string shortened(std::string_view value) {
    return value.size() <= 40 ? std::string(value) : std::string(value.substr(0, 40)) + "...";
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
    SheetReader(std::string sheetName, const SharedStrings &sharedStrings, const std::vector<bool> &dateStyles,
                bool date1904, Budget &budget)
        : m_sheetName(std::move(sheetName)), m_sharedStrings(sharedStrings), m_dateStyles(dateStyles),
          m_date1904(date1904), m_budget(budget), m_memory(newTableMemory()), m_row(m_memory.get()) {}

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
            if (cell.kind() == CellValue::Kind::UnsavedFormula)
                throw WorkbookError("Sheet '" + m_sheetName + "', cell " + columnLetters(i) +
                                    std::to_string(m_headerRow) + " (a column name): " + kUnsavedFormulaReason);
            names.push_back(cell.isEmpty() ? "Unnamed: " + std::to_string(i) : cell.cellText());
            // A copy even of a shared string: one long string in every header cell must not pass the budget.
            m_budget.addText(names.back().size());
        }
        renameRepeatedNames(names);
        for (SheetTable::Row &row : m_rows)
            row.resize(width);
        return SheetTable(std::move(names), std::move(m_rows), sheetName, std::move(m_sheetRows), std::move(m_memory));
    }

private:
    void start(XmlScanner &xml) {
        std::string_view name = xml.name();
        if (m_inCell) {
            if (name == "v" && xml.depth() == m_cellDepth + 1) {
                m_inValue = true;
                m_hasValue = true;
            } else if (name == "f" && xml.depth() == m_cellDepth + 1) {
                m_hasFormula = true;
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
        std::string_view reference;
        if (xml.findAttribute("r", reference) && !parseInteger(reference, number))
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
            m_headerRow = m_rowNumber;
        } else {
            m_rows.push_back(std::move(m_row));
            m_sheetRows.push_back(m_rowNumber);
        }
        m_row = SheetTable::Row(m_memory.get());
    }

    void startCell(XmlScanner &xml) {
        m_inCell = true;
        m_cellDepth = xml.depth();
        // One pass over the attributes; the first of a name counts, as with XmlScanner::attribute.
        std::string_view reference, type, styleText;
        bool hasReference = false, hasType = false, hasStyle = false;
        for (const XmlScanner::Attribute &attribute : xml.attributes()) {
            if (attribute.name.size() != 1)
                continue;
            char name = attribute.name[0];
            if (name == 'r' && !hasReference) {
                reference = attribute.value;
                hasReference = true;
            } else if (name == 't' && !hasType) {
                type = attribute.value;
                hasType = true;
            } else if (name == 's' && !hasStyle) {
                styleText = attribute.value;
                hasStyle = true;
            }
        }
        if (hasReference) {
            if (!parseCellReference(reference, m_column))
                xml.fail("a malformed or out-of-range cell reference '" + std::string(reference) + "'");
        } else if (m_column >= maxColumns) {
            xml.fail("a cell beyond the last column");
        }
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
        if (hasStyle && parseInteger(styleText, style) && style < m_dateStyles.size())
            m_dateStyle = m_dateStyles[style];
        m_value.clear();
        m_hasValue = m_hasInline = m_hasFormula = false;
    }

    void endCell(XmlScanner &xml) {
        CellValue value = cellValue(xml);
        if (!value.isEmpty()) {
            if (m_row.size() <= m_column) {
                // Every row of the table ends up as wide as the widest: count that before allocating any of it.
                std::uint64_t width = std::max<std::uint64_t>(m_width, m_column + 1);
                std::uint64_t rows = m_rows.size() + 1 + (m_haveHeader ? 1 : 0);
                m_budget.checkCells(width * rows);
                m_row.resize(m_column);
                m_row.push_back(std::move(value));
            } else {
                m_row[m_column] = std::move(value);
            }
            m_rowHasValue = true;
        }
        m_inCell = m_inValue = m_inInlineString = false;
        ++m_column;
    }

    [[noreturn]] void badCell(XmlScanner &xml, const std::string &what) { xml.fail(what); }

    // Short texts are held in the cell itself; longer ones in the table's memory.
    CellValue ownText(std::string_view text) {
        if (text.empty())
            return {};
        m_budget.addText(text.size());
        if (text.size() <= CellValue::heldTextBytes)
            return CellValue::fromText(text);
        auto *bytes = static_cast<char *>(m_memory->allocate(text.size(), 1));
        std::memcpy(bytes, text.data(), text.size());
        return CellValue::fromTableText(std::shared_ptr<const char>(m_memory, bytes), text.size());
    }

    // An empty or blank value (<v/>, <v> </v>) is an empty cell whatever the type; only a formula's text
    // result keeps its blanks, as they are its text.
    CellValue cellValue(XmlScanner &xml) {
        // A formula's text result may be empty; any other result is there or was never saved.
        if (m_hasFormula && (m_type == 'f' ? !m_hasValue : isBlank(m_value)) && !m_hasInline)
            return CellValue::unsavedFormula();
        if (m_type == 'i')
            return ownText(m_hasInline ? m_inline.takeView() : std::string_view(m_value));
        if (m_type == 'f')
            return ownText(m_value);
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
            return ownText(m_value);
        case 'b': {
            // Compared as views: inline, where the string's operator calls the library.
            const std::string_view value(m_value);
            if (value == "1" || value == "true")
                return CellValue::fromBoolean(true);
            if (value == "0" || value == "false")
                return CellValue::fromBoolean(false);
            badCell(xml, "a malformed boolean");
        }
        case 'd': {
            DateTime dateTime;
            if (!parseIsoDateTime(m_value, m_date1904, dateTime))
                badCell(xml, "a malformed date");
            return CellValue::fromDateTime(dateTime);
        }
        default: {
            double number;
            const NumberRead read = readDouble(m_value, number);
            if (read == NumberRead::OutOfRange)
                throw WorkbookError("Sheet '" + m_sheetName + "', " + location() + ": the number " +
                                    shortened(m_value) + " is out of range: no number beyond 1.7976931348623157e+308 " +
                                    "fits in a workbook's cell");
            if (read != NumberRead::Done)
                badCell(xml, "a malformed number");
            DateTime dateTime;
            if (m_dateStyle && dateTimeFromSerial(number, m_date1904, dateTime))
                return CellValue::fromDateTime(dateTime);
            return CellValue::fromNumber(number);
        }
        }
    }

    std::string m_sheetName;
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
    bool m_hasFormula = false;
    bool m_rowHasValue = false;
    bool m_haveHeader = false;
    bool m_dateStyle = false;
    char m_type = 'n';
    std::size_t m_cellDepth = 0;
    std::size_t m_rowNumber = 0;
    std::size_t m_headerRow = 0;
    std::size_t m_column = 0;
    std::size_t m_width = 0;
    std::string m_value;
    StringItemText m_inline;
    std::shared_ptr<std::pmr::monotonic_buffer_resource> m_memory;
    SheetTable::Row m_row;
    SheetTable::Row m_header;
    std::vector<SheetTable::Row> m_rows;
    std::vector<std::size_t> m_sheetRows;
};

} // namespace

SheetTable readSheetPart(Package &package, const std::string &part, const std::string &sheetName,
                         const SharedStrings &sharedStrings, const std::vector<bool> &dateStyles, bool date1904) {
    SheetReader reader(sheetName, sharedStrings, dateStyles, date1904, package.budget());
    package.scan(
        part, [&](XmlScanner &xml, Event event) { reader.handle(xml, event); }, [&] { return reader.location(); });
    return reader.take(sheetName);
}

} // namespace xlsx
