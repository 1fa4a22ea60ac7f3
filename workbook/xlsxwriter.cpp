// Writing a SheetTable as a one-sheet xlsx workbook with libxlsxwriter.
#include "workbook/xlsxwriter.h"

#include "platform/files.h"
#include "text/utf8.h"
#include "workbook/bytewords.h"
#include "workbook/dateserial.h"
#include "workbook/escapes.h"
#include "workbook/writtencheck.h"
#include "workbook/zipparts.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

constexpr std::size_t maxSheetRows = 1048576;
constexpr std::size_t maxSheetColumns = 16384;
// The date-time display format, and its width.
constexpr const char *dateTimeFormat = "yyyy-mm-dd hh:mm:ss";
constexpr std::size_t dateTimeWidth = 19;

std::size_t codePointCount(const std::string &text) {
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// The first `count` code points of the text.
std::string codePointPrefix(const std::string &text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count)
            return text.substr(0, i);
    }
    return text;
}

// Whether every byte is printable ASCII other than '_': such a text goes into a cell as it is (short enough) and
// shows as many characters as it has bytes, on one line. Looked at eight bytes at a time; the expressions are exact
// for "some byte is below 0x20" and "some byte is zero".
bool isPlainText(std::string_view text) {
    using bytewords::kHighBits;
    using bytewords::kOnes;
    constexpr std::uint64_t underscores = kOnes * static_cast<unsigned char>('_');
    std::uint64_t found = 0;
    // 'a' pads a short text: it is plain itself.
    bytewords::forEachWord(text.data(), text.size(), 'a', [&](std::uint64_t word) {
        const std::uint64_t u = word ^ underscores;
        found |= (word & kHighBits) | ((word - kOnes * 0x20) & ~word & kHighBits) | ((u - kOnes) & ~u & kHighBits);
    });
    return found == 0;
}

// Whether the text must be repaired, escaped or cut before it goes into a cell; most texts go in as they are.
bool needsRewriting(std::string_view text) {
    if (text.size() > maxCellCharacters)
        return true;
    bool ascii = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0xEF ||
            (c == '_' && i + 1 < text.size() && text[i + 1] == 'x'))
            return true;
        ascii = ascii && c < 0x80;
    }
    return !ascii && !text::isValidUtf8(text);
}

// The characters of the longest line, as a column shows it.
std::size_t displayWidth(std::string_view text) {
    std::size_t widest = 0;
    std::size_t line = 0;
    for (char c : text) {
        if (c == '\n') {
            widest = std::max(widest, line);
            line = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++line;
        }
    }
    return std::max(widest, line);
}

void appendNumber(std::string &out, std::uint64_t number) {
    char digits[24];
    char *end = digits + sizeof digits;
    char *at = end;
    do {
        *--at = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    out.append(at, end);
}

// "A" for column 0, "Z", "AA" and so on.
void appendColumnName(std::string &out, std::size_t column) {
    char letters[8];
    char *end = letters + sizeof letters;
    char *at = end;
    ++column;
    do {
        --column;
        *--at = static_cast<char>('A' + column % 26);
        column /= 26;
    } while (column > 0);
    out.append(at, end);
}

// Element text as libxlsxwriter escapes it.
void appendEscapedXml(std::string &out, std::string_view text) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char *entity;
        switch (text[i]) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        default:
            continue;
        }
        out.append(text, plain, i - plain);
        out.append(entity);
        plain = i + 1;
    }
    out.append(text, plain, std::string::npos);
}

// The cells a sheet holds, from its first row and column to its last.
struct UsedRange {
    bool any = false;
    std::size_t firstRow = 0, lastRow = 0, firstColumn = 0, lastColumn = 0;

    void add(std::size_t row, std::size_t column) {
        if (!any) {
            any = true;
            firstRow = lastRow = row;
            firstColumn = lastColumn = column;
            return;
        }
        firstRow = std::min(firstRow, row);
        lastRow = std::max(lastRow, row);
        firstColumn = std::min(firstColumn, column);
        lastColumn = std::max(lastColumn, column);
    }

    // The sheet's dimension reference: "A1" when empty, one cell, or "first:last".
    std::string reference() const {
        std::string out;
        if (!any)
            return "A1";
        appendColumnName(out, firstColumn);
        appendNumber(out, firstRow + 1);
        if (firstRow != lastRow || firstColumn != lastColumn) {
            out.push_back(':');
            appendColumnName(out, lastColumn);
            appendNumber(out, lastRow + 1);
        }
        return out;
    }
};

// Removes the temporary file unless the write got as far as renaming it.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : m_path(std::move(path)) {}
    ~TemporaryFile() {
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;
    const std::string &path() const { return m_path; }
    void release() { m_path.clear(); }

private:
    std::string m_path;
};

std::string failureText(const std::string &path, const std::string &reason) {
    return "Cannot write workbook '" + path + "': " + reason;
}

std::string errnoText(int error) {
    if (platform::isPermissionError(error))
        return "no permission (" + platform::errorText(error) + ")";
    if (platform::isNoRoomError(error))
        return "no room on the disk (" + platform::errorText(error) + ")";
    return platform::errorText(error);
}

// A new empty file beside the target, with the permissions a new file gets, opened for writing and reading.
std::unique_ptr<TemporaryFile> temporaryBeside(const std::string &path, std::FILE *&file) {
    std::string created;
    int error = 0;
    file = platform::createFileBeside(path, created, error);
    if (!file) {
        std::filesystem::path folder = std::filesystem::u8path(path).parent_path();
        if (folder.empty())
            folder = ".";
        throw WorkbookError(failureText(path, "no new file can be made in the folder '" + folder.u8string() +
                                                  "': " + errnoText(error)));
    }
    return std::make_unique<TemporaryFile>(created);
}

// A temporary file beside the target opened for writing and reading.
struct OpenTemporary {
    explicit OpenTemporary(const std::string &path) { name = temporaryBeside(path, file); }
    ~OpenTemporary() {
        if (file)
            std::fclose(file);
    }
    OpenTemporary(const OpenTemporary &) = delete;
    OpenTemporary &operator=(const OpenTemporary &) = delete;

    // Closes the file; throws when what was written did not all reach it.
    void close(const std::string &path) {
        std::FILE *closing = file;
        file = nullptr;
        if (std::fflush(closing) != 0) {
            const int error = errno;
            std::fclose(closing);
            throw WorkbookError(failureText(path, errnoText(error)));
        }
        if (std::fclose(closing) != 0)
            throw WorkbookError(failureText(path, errnoText(errno)));
    }

    std::unique_ptr<TemporaryFile> name;
    std::FILE *file = nullptr;
};

class SheetWriter {
public:
    SheetWriter(lxw_workbook *workbook, lxw_worksheet *worksheet, const std::string &path, const WriteOptions &options)
        : m_worksheet(worksheet), m_path(path), m_options(options) {
        m_dateFormat = workbook_add_format(workbook);
        format_set_num_format(m_dateFormat, dateTimeFormat);
        if (options.readable) {
            m_headerFormat = workbook_add_format(workbook);
            format_set_bold(m_headerFormat);
        }
        m_markFormat = workbook_add_format(workbook);
        format_set_bg_color(m_markFormat, 0xFFC7CE);
        format_set_pattern(m_markFormat, LXW_PATTERN_SOLID);
        format_set_font_color(m_markFormat, 0x9C0006);
    }

    void writeHeader(const std::vector<std::string> &names) {
        m_columns = names.size();
        m_marked = names.size();
        if (!m_options.markedColumn.empty()) {
            const auto found = std::find(names.begin(), names.end(), m_options.markedColumn);
            m_marked = static_cast<std::size_t>(found - names.begin());
        }
        m_widths.assign(names.size(), 0);
        m_rowHasCell = false;
        for (std::size_t column = 0; column < names.size(); ++column)
            writeText(0, static_cast<lxw_col_t>(column), names[column], m_headerFormat);
        endRow();
        // The filter button sits over the header's right end.
        if (m_options.readable) {
            for (std::size_t &width : m_widths)
                width += 2;
        }
    }

    // The next row below the header; throws WorkbookError once the sheet is full.
    void writeRow(const SheetTable::Row &cells) {
        if (m_rows + 1 >= maxSheetRows)
            throw WorkbookError(failureText(m_path, "the table has more rows than a sheet holds"));
        const auto row = static_cast<lxw_row_t>(++m_rows);
        for (std::size_t column = 0; column < cells.size() && column < m_columns; ++column) {
            const CellValue &value = cells[column];
            lxw_format *format = column == m_marked && isMarked(value) ? m_markFormat : nullptr;
            write(row, static_cast<lxw_col_t>(column), value, format);
        }
        endRow();
    }

    void finishLayout() {
        if (m_options.readable && m_columns > 0)
            layOut(m_rows, m_columns);
    }

    void writeTable(const SheetTable &table) {
        writeHeader(table.columnNames());
        for (const SheetTable::Row &row : table.rows())
            writeRow(row);
        finishLayout();
    }

    const SheetCount &count() const { return m_count; }
    const UsedRange &used() const { return m_used; }

    // From now on the rows go as sheet XML, as libxlsxwriter would write them, to the end of `xml` instead of to
    // the worksheet; the header and the layout still go to the worksheet.
    void writeRowsTo(std::string &xml) {
        m_xml = &xml;
        // libxlsxwriter numbers the formats in the order cells use them, the header's first.
        if (m_headerFormat && m_count.cells > 0)
            lxw_format_get_xf_index(m_headerFormat);
    }

private:
    bool isMarked(const CellValue &value) const {
        return value.kind() == CellValue::Kind::Text &&
               std::find(m_options.markedValues.begin(), m_options.markedValues.end(), value.text()) !=
                   m_options.markedValues.end();
    }

    void layOut(std::size_t rows, std::size_t columns) {
        worksheet_freeze_panes(m_worksheet, 1, 0);
        // The filter's last cell counts into the sheet's dimension, as libxlsxwriter counts it.
        m_used.add(rows, columns - 1);
        check(
            worksheet_autofilter(m_worksheet, 0, 0, static_cast<lxw_row_t>(rows), static_cast<lxw_col_t>(columns - 1)));
        for (std::size_t column = 0; column < columns; ++column) {
            // Calibri 11 shows about one character a unit; a little room keeps texts off the grid line.
            double width =
                std::min(std::max(static_cast<double>(m_widths[column]) + 1, LXW_DEF_COL_WIDTH), maxFittedColumnWidth);
            check(worksheet_set_column(m_worksheet, static_cast<lxw_col_t>(column), static_cast<lxw_col_t>(column),
                                       width, nullptr));
        }
    }

    void endRow() {
        if (m_xml && m_rowHasCell)
            m_xml->append("</row>");
        m_count.rows += m_rowHasCell;
        m_rowHasCell = false;
    }

    void fit(lxw_col_t column, std::size_t width) {
        if (m_options.readable && width > m_widths[column])
            m_widths[column] = width;
    }

    void written(lxw_error error, lxw_row_t row, lxw_col_t column) {
        check(error);
        ++m_count.cells;
        m_rowHasCell = true;
        m_used.add(row, column);
    }

    // The opening of a cell's element in the XML of the rows, as libxlsxwriter writes it.
    void startCell(lxw_row_t row, lxw_col_t column, lxw_format *format) {
        if (!m_rowHasCell) {
            m_xml->append("<row r=\"");
            appendNumber(*m_xml, row + 1);
            m_xml->append("\">");
        }
        m_xml->append("<c r=\"");
        appendColumnName(*m_xml, column);
        appendNumber(*m_xml, row + 1);
        m_xml->push_back('"');
        if (format) {
            if (const int32_t style = lxw_format_get_xf_index(format); style > 0) {
                m_xml->append(" s=\"");
                appendNumber(*m_xml, static_cast<std::uint64_t>(style));
                m_xml->push_back('"');
            }
        }
    }

    void putString(lxw_row_t row, lxw_col_t column, std::string_view text, lxw_format *format) {
        if (!m_xml) {
            // The library takes a string that ends in a zero byte.
            m_terminated.assign(text);
            written(worksheet_write_string(m_worksheet, row, column, m_terminated.c_str(), format), row, column);
            return;
        }
        startCell(row, column, format);
        // Leading or trailing white space is kept only when the element says so.
        const bool keepSpace = std::isspace(static_cast<unsigned char>(text.front())) ||
                               std::isspace(static_cast<unsigned char>(text.back()));
        m_xml->append(keepSpace ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">" : " t=\"inlineStr\"><is><t>");
        appendEscapedXml(*m_xml, text);
        m_xml->append("</t></is></c>");
        written(LXW_NO_ERROR, row, column);
    }

    void putNumber(lxw_row_t row, lxw_col_t column, double number, lxw_format *format) {
        if (!m_xml) {
            written(worksheet_write_number(m_worksheet, row, column, number, format), row, column);
            return;
        }
        startCell(row, column, format);
        // The shortest text that reads back as the same double: 16 significant digits would change some numbers
        // (0.30000000000000004 came back as 0.3) and write the largest double as a text beyond the range.
        char text[32];
        const std::to_chars_result end = std::to_chars(text, text + sizeof text, number);
        m_xml->append("><v>");
        m_xml->append(text, end.ptr);
        m_xml->append("</v></c>");
        written(LXW_NO_ERROR, row, column);
    }

    void putBoolean(lxw_row_t row, lxw_col_t column, bool value, lxw_format *format) {
        if (!m_xml) {
            written(worksheet_write_boolean(m_worksheet, row, column, value, format), row, column);
            return;
        }
        startCell(row, column, format);
        m_xml->append(value ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>");
        written(LXW_NO_ERROR, row, column);
    }

    void write(lxw_row_t row, lxw_col_t column, const CellValue &value, lxw_format *format) {
        switch (value.kind()) {
        case CellValue::Kind::Empty:
        case CellValue::Kind::UnsavedFormula:
            return;
        case CellValue::Kind::Text:
            writeText(row, column, value.text(), format);
            return;
        case CellValue::Kind::Number:
            if (std::isnan(value.number()))
                return;
            if (std::isinf(value.number())) {
                writeText(row, column, value.cellText(), format);
                return;
            }
            if (m_options.readable)
                fit(column, numberText(value.number()).size());
            putNumber(row, column, value.number(), format);
            return;
        case CellValue::Kind::Boolean:
            fit(column, value.boolean() ? 4 : 5);
            putBoolean(row, column, value.boolean(), format);
            return;
        case CellValue::Kind::DateTime: {
            double serial;
            // A date before 1899-12-31 has no serial in a workbook; it keeps its text.
            if (serialFromDateTime(value.dateTime(), serial)) {
                fit(column, dateTimeWidth);
                putNumber(row, column, serial, m_dateFormat);
            } else {
                writeText(row, column, value.cellText(), format);
            }
            return;
        }
        case CellValue::Kind::List:
            writeText(row, column, value.cellText(), format);
            return;
        }
    }

    void writeText(lxw_row_t row, lxw_col_t column, std::string_view text, lxw_format *format) {
        if (text.empty())
            return;
        if (text.size() <= maxCellCharacters && isPlainText(text)) {
            fit(column, text.size());
            putString(row, column, text, format);
        } else if (needsRewriting(text)) {
            std::string escaped = cellTextForWriting(std::string(text));
            fit(column, displayWidth(decodeXlsxEscapes(escaped)));
            putString(row, column, escaped, format);
        } else {
            fit(column, displayWidth(text));
            putString(row, column, text, format);
        }
    }

    void check(lxw_error error) {
        if (error != LXW_NO_ERROR)
            throw WorkbookError(failureText(m_path, lxw_strerror(error)));
    }

    lxw_worksheet *m_worksheet;
    const std::string &m_path;
    const WriteOptions &m_options;
    std::size_t m_columns = 0;
    std::size_t m_marked = 0;
    std::size_t m_rows = 0; // below the header
    lxw_format *m_dateFormat;
    lxw_format *m_headerFormat = nullptr;
    lxw_format *m_markFormat;
    std::vector<std::size_t> m_widths;
    std::string m_terminated;
    bool m_rowHasCell = false;
    SheetCount m_count;
    UsedRange m_used;
    std::string *m_xml = nullptr;
};

// The folder a workbook at the path goes into; throws WorkbookError when none could be put there: the path names no
// file, its folder is missing, a folder or another file that is no regular file stands at the path, or the file
// there is read-only (the rename would replace a file that its owner made read-only).
std::string targetFolder(const std::string &path) {
    namespace fs = std::filesystem;
    if (fs::u8path(path).filename().empty())
        throw WorkbookError(failureText(path, "the path names no file"));
    fs::path folder = fs::u8path(path).parent_path();
    if (folder.empty())
        folder = ".";
    std::error_code error;
    if (!fs::is_directory(folder, error))
        throw WorkbookError(failureText(path, "folder '" + folder.u8string() + "' does not exist"));
    const fs::file_status there = fs::symlink_status(fs::u8path(path), error);
    if (there.type() == fs::file_type::directory)
        throw WorkbookError(failureText(path, "a folder of that name is in the way"));
    if (there.type() != fs::file_type::not_found && there.type() != fs::file_type::regular &&
        there.type() != fs::file_type::symlink)
        throw WorkbookError(failureText(path, "it is not a regular file"));
    if (int readOnly = 0; platform::isThereReadOnly(path, readOnly))
        throw WorkbookError(failureText(path, "the file there is read-only: " + errnoText(readOnly)));
    return folder.u8string();
}

// A new workbook being written into a temporary file beside the target; renamed over the target by commit, removed
// (with libxlsxwriter's own temporary files) when dropped before.
class PendingWorkbook {
public:
    explicit PendingWorkbook(const std::string &path) : m_path(path) {
        const std::string folder = targetFolder(path);
        std::FILE *file = nullptr;
        m_temporary = temporaryBeside(path, file);
        std::fclose(file);

        // libxlsxwriter's own temporary files go beside the target too, never to a system folder that may be full.
        m_temporaryFolder = folder;
        lxw_workbook_options workbookOptions = {};
        workbookOptions.constant_memory = LXW_TRUE;
        workbookOptions.tmpdir = m_temporaryFolder.data();
        m_workbook.reset(workbook_new_opt(m_temporary->path().c_str(), &workbookOptions));
        if (!m_workbook)
            throw WorkbookError(failureText(path, "libxlsxwriter could not create the workbook"));
    }

    lxw_workbook *workbook() const { return m_workbook.get(); }

    lxw_worksheet *addSheet(const std::string &name) {
        const std::string sheetName = text::toValidUtf8(name);
        lxw_error nameError = workbook_validate_sheet_name(m_workbook.get(), sheetName.c_str());
        if (nameError != LXW_NO_ERROR)
            throw WorkbookError(failureText(m_path, "sheet name '" + sheetName + "': " + lxw_strerror(nameError)));
        lxw_worksheet *worksheet = workbook_add_worksheet(m_workbook.get(), sheetName.c_str());
        if (!worksheet)
            throw WorkbookError(failureText(m_path, "libxlsxwriter could not add sheet '" + sheetName + "'"));
        return worksheet;
    }

    // Completes the workbook in its temporary file and reads it back.
    void close(const std::vector<SheetCount> &counts) {
        lxw_error closeError = workbook_close(m_workbook.release());
        if (closeError != LXW_NO_ERROR)
            throw WorkbookError(failureText(m_path, lxw_strerror(closeError)));
        const std::string incomplete = whyIncomplete(m_temporary->path(), counts);
        if (!incomplete.empty())
            throw WorkbookError(failureText(m_path, incomplete));
    }

    void commit(const std::vector<SheetCount> &counts) {
        close(counts);
        if (const int error = platform::replaceFile(m_temporary->path(), m_path))
            throw WorkbookError(failureText(m_path, errnoText(error)));
        m_temporary->release();
    }

    const std::string &temporaryPath() const { return m_temporary->path(); }

private:
    struct WorkbookFree {
        // A workbook dropped before workbook_close still holds the worksheets' streaming files open, and
        // lxw_workbook_free leaves them so: an open descriptor on Linux, a file left beside the target on Windows
        // (it is deleted when closed there).
        void operator()(lxw_workbook *workbook) const {
            lxw_worksheet *worksheet = nullptr;
            LXW_FOREACH_WORKSHEET(worksheet, workbook) {
                if (worksheet->optimize_tmpfile) {
                    std::fclose(worksheet->optimize_tmpfile);
                    worksheet->optimize_tmpfile = nullptr;
                    worksheet->file = nullptr;
                }
            }
            lxw_workbook_free(workbook);
        }
    };
    std::string m_path;
    std::unique_ptr<TemporaryFile> m_temporary;
    std::string m_temporaryFolder;
    std::unique_ptr<lxw_workbook, WorkbookFree> m_workbook;
};

} // namespace

WriteOptions logWorkbookOptions() {
    WriteOptions options;
    options.markedColumn = "Status";
    options.markedValues = {"Failed", "Not sent"};
    return options;
}

std::string cellTextForWriting(const std::string &original) {
    const std::string repaired = text::isValidUtf8(original) ? std::string() : text::toValidUtf8(original);
    const std::string &text = repaired.empty() ? original : repaired;
    std::size_t keep = std::min(codePointCount(text), maxCellCharacters);
    for (;;) {
        std::string cut = keep == codePointCount(text) ? text : codePointPrefix(text, keep);
        std::string escaped = encodeXlsxEscapes(cut);
        // Escapes count against the limit too, as the writer sees the escaped text.
        std::size_t length = codePointCount(escaped);
        if (length <= maxCellCharacters)
            return escaped;
        keep -= std::min(keep, length - maxCellCharacters);
    }
}

bool fitsInCell(std::string_view text) {
    if (text.size() <= maxCellCharacters && isPlainText(text))
        return true;
    const std::string original(text);
    return decodeXlsxEscapes(cellTextForWriting(original)) == text::toValidUtf8(original);
}

void writeSheet(const SheetTable &table, const std::string &path, const std::string &sheetName,
                const WriteOptions &options) {
    // The rows go the way of a stream, as sheet XML of our own: libxlsxwriter's cell by cell writing took longer
    // than all the rest of the workbook.
    if (table.rowCount() + 1 > maxSheetRows)
        throw WorkbookError(failureText(path, "the table has more rows than a sheet holds"));
    SheetStream stream(path, sheetName, table.columnNames(), options, SheetStream::Compression::Default);
    for (const SheetTable::Row &row : table.rows())
        stream.addRow(row);
    stream.finish();
}

void writeSheets(const std::vector<NamedSheet> &sheets, const std::string &path, const WriteOptions &options) {
    if (sheets.empty())
        throw WorkbookError(failureText(path, "a workbook needs a sheet"));
    for (const NamedSheet &sheet : sheets)
        if (sheet.table->rowCount() + 1 > maxSheetRows)
            throw WorkbookError(failureText(path, "the table has more rows than a sheet holds"));
    SheetStream stream(path, sheets.front().name, sheets.front().table->columnNames(), options,
                       SheetStream::Compression::Default);
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        if (i > 0)
            stream.addSheet(sheets[i].name, sheets[i].table->columnNames(), options);
        for (const SheetTable::Row &row : sheets[i].table->rows())
            stream.addRow(row);
    }
    stream.finish();
}

void writeSheetsCellByCell(const std::vector<NamedSheet> &sheets, const std::string &path,
                           const WriteOptions &options) {
    for (const NamedSheet &sheet : sheets) {
        if (sheet.table->rowCount() + 1 > maxSheetRows)
            throw WorkbookError(failureText(path, "the table has more rows than a sheet holds"));
        if (sheet.table->columnNames().size() > maxSheetColumns)
            throw WorkbookError(failureText(path, "the table has more columns than a sheet holds"));
    }
    PendingWorkbook workbook(path);
    std::vector<SheetCount> counts;
    for (const NamedSheet &sheet : sheets) {
        SheetWriter writer(workbook.workbook(), workbook.addSheet(sheet.name), path, options);
        writer.writeTable(*sheet.table);
        counts.push_back(writer.count());
    }
    workbook.commit(counts);
}

namespace {

// Rows are deflated in pieces of about this size.
constexpr std::size_t kRowsPieceBytes = 1 << 18;

// The parts of a small package, in order, with their texts.
std::vector<std::pair<std::string, std::string>> packageParts(const std::string &file, const std::string &path) {
    int code = 0;
    std::unique_ptr<zip_t, void (*)(zip_t *)> zip(zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code),
                                                  zip_discard);
    if (!zip)
        throw WorkbookError(failureText(path, "the written workbook is no complete zip archive"));
    std::vector<std::pair<std::string, std::string>> parts;
    const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char *name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), 0);
        std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> part(
            zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0), zip_fclose);
        if (!name || !part)
            throw WorkbookError(failureText(path, "the written workbook cannot be read back"));
        std::string text;
        char buffer[1 << 14];
        zip_int64_t got;
        while ((got = zip_fread(part.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        if (got < 0)
            throw WorkbookError(failureText(path, "the written workbook cannot be read back"));
        parts.emplace_back(name, std::move(text));
    }
    return parts;
}

} // namespace

// libxlsxwriter writes the headers, the layouts and every part but the rows, at the end, when the widths and the
// extents are known; the rows of each sheet go as sheet XML, deflated as they come, into a file of their own.
// finish() joins them into the workbook.
struct SheetStream::Sheet {
    Sheet(const std::string &target, const WriteOptions &writeOptions, int level)
        : options(writeOptions), rows(target), rowsSink(
                                                   [this, target](const char *data, std::size_t size) {
                                                       if (std::fwrite(data, 1, size, rows.file) != size)
                                                           throw WorkbookError(failureText(target, errnoText(errno)));
                                                   },
                                                   level) {}

    void deflateRows() {
        rowsSink.write(xml);
        xml.clear();
    }

    WriteOptions options;
    std::unique_ptr<SheetWriter> writer;
    SheetCount headerCount;
    std::string xml; // rows not deflated yet
    OpenTemporary rows;
    DeflateSink rowsSink;
};

struct SheetStream::State {
    State(const std::string &target, Compression compression)
        : path(target), level(compression == Compression::Fast ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION) {}

    void addSheet(const std::string &sheetName, const std::vector<std::string> &columnNames,
                  const WriteOptions &options) {
        if (columnNames.size() > maxSheetColumns)
            throw WorkbookError(failureText(path, "the table has more columns than a sheet holds"));
        if (!sheets.empty())
            sheets.back()->deflateRows();
        auto sheet = std::make_unique<Sheet>(path, options, level);
        sheet->writer =
            std::make_unique<SheetWriter>(skeleton.workbook(), skeleton.addSheet(sheetName), path, sheet->options);
        sheet->writer->writeHeader(columnNames);
        sheet->headerCount = sheet->writer->count();
        sheet->writer->writeRowsTo(sheet->xml);
        sheets.push_back(std::move(sheet));
    }

    std::string path;
    int level;
    PendingWorkbook skeleton{path};
    std::vector<std::unique_ptr<Sheet>> sheets;
};

SheetStream::SheetStream(const std::string &path, const std::string &sheetName,
                         const std::vector<std::string> &columnNames, const WriteOptions &options,
                         Compression compression) {
    if (columnNames.size() > maxSheetColumns)
        throw WorkbookError(failureText(path, "the table has more columns than a sheet holds"));
    m_state = std::make_unique<State>(path, compression);
    m_state->addSheet(sheetName, columnNames, options);
}

SheetStream::~SheetStream() = default;

void SheetStream::addSheet(const std::string &sheetName, const std::vector<std::string> &columnNames,
                           const WriteOptions &options) {
    if (!m_state)
        throw WorkbookError("The workbook has been finished already");
    m_state->addSheet(sheetName, columnNames, options);
}

void SheetStream::addRow(const SheetTable::Row &row) {
    if (!m_state)
        throw WorkbookError("The workbook has been finished already");
    Sheet &sheet = *m_state->sheets.back();
    sheet.writer->writeRow(row);
    if (sheet.xml.size() >= kRowsPieceBytes)
        sheet.deflateRows();
}

namespace {

// What one sheet's streamed rows are: the extent of its cells, and their deflated bytes in a file.
struct SheetUsed {
    std::string reference;
    const DeflateSink &rows;
    std::FILE *file;
};

// The N of "xl/worksheets/sheetN.xml", or 0 for any other part.
std::size_t sheetPartNumber(const std::string &name) {
    const std::string folder = "xl/worksheets/sheet";
    if (name.size() <= folder.size() + 4 || name.compare(0, folder.size(), folder) != 0 ||
        name.compare(name.size() - 4, 4, ".xml") != 0)
        return 0;
    std::size_t number = 0;
    for (std::size_t i = folder.size(); i < name.size() - 4; ++i) {
        if (name[i] < '0' || name[i] > '9' || number > 100000)
            return 0;
        number = number * 10 + static_cast<std::size_t>(name[i] - '0');
    }
    return number;
}

// The sheet part libxlsxwriter wrote, with the streamed rows between its header row and the end of its sheet data
// and its dimension over them, into the package.
void spliceRows(ZipWriter &zip, const std::string &path, const std::string &name, std::string sheet,
                const SheetUsed &used) {
    const std::size_t dimension = sheet.find("<dimension ref=\"");
    const std::size_t dimensionEnd = sheet.find('"', dimension + 16);
    if (dimension == std::string::npos || dimensionEnd == std::string::npos)
        throw WorkbookError(failureText(path, "the sheet libxlsxwriter wrote has no dimension"));
    sheet.replace(dimension + 16, dimensionEnd - dimension - 16, used.reference);
    std::size_t rowsAt = sheet.find("</sheetData>");
    std::string before, after;
    if (rowsAt != std::string::npos) {
        before = sheet.substr(0, rowsAt);
        after = sheet.substr(rowsAt);
    } else if ((rowsAt = sheet.find("<sheetData/>")) != std::string::npos) {
        if (used.rows.textBytes() == 0) {
            zip.addPart(name, sheet);
            return;
        }
        before = sheet.substr(0, rowsAt) + "<sheetData>";
        after = "</sheetData>" + sheet.substr(rowsAt + 12);
    } else {
        throw WorkbookError(failureText(path, "the sheet libxlsxwriter wrote has no sheet data"));
    }
    std::string head, tail;
    DeflateSink headSink([&head](const char *data, std::size_t size) { head.append(data, size); },
                         Z_DEFAULT_COMPRESSION);
    headSink.write(before);
    headSink.end(true);
    DeflateSink tailSink([&tail](const char *data, std::size_t size) { tail.append(data, size); },
                         Z_DEFAULT_COMPRESSION);
    tailSink.write(after);
    tailSink.end(false);
    const DeflateSink &rows = used.rows;
    const auto crc = static_cast<std::uint32_t>(
        crc32_combine(crc32_combine(headSink.crc(), rows.crc(), static_cast<z_off_t>(rows.textBytes())), tailSink.crc(),
                      static_cast<z_off_t>(tailSink.textBytes())));
    zip.beginPart(name, crc, headSink.textBytes() + rows.textBytes() + tailSink.textBytes(),
                  head.size() + rows.deflatedBytes() + tail.size());
    zip.writeData(head.data(), head.size());
    std::rewind(used.file);
    std::vector<char> buffer(1 << 16);
    std::uint64_t copied = 0;
    std::size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), used.file)) > 0) {
        zip.writeData(buffer.data(), got);
        copied += got;
    }
    if (std::ferror(used.file) || copied != rows.deflatedBytes())
        throw WorkbookError(failureText(path, "the rows written cannot be read back"));
    zip.writeData(tail.data(), tail.size());
}

} // namespace

void SheetStream::finish() {
    if (!m_state)
        throw WorkbookError("The workbook has been finished already");
    const std::unique_ptr<State> state = std::move(m_state);
    const std::string &path = state->path;
    std::vector<SheetCount> headers;
    for (const std::unique_ptr<Sheet> &sheet : state->sheets) {
        sheet->writer->finishLayout();
        sheet->deflateRows();
        sheet->rowsSink.end(true);
        if (std::fflush(sheet->rows.file) != 0)
            throw WorkbookError(failureText(path, errnoText(errno)));
        headers.push_back(sheet->headerCount);
    }
    state->skeleton.close(headers);
    const std::vector<std::pair<std::string, std::string>> parts = packageParts(state->skeleton.temporaryPath(), path);

    OpenTemporary out(path);
    ZipWriter zip(out.file, failureText(path, "writing the workbook"));
    std::size_t sheetsFound = 0;
    for (const auto &[name, text] : parts) {
        // libxlsxwriter names the sheets' parts by their order: xl/worksheets/sheet1.xml, sheet2.xml, ...
        const std::size_t number = sheetPartNumber(name);
        if (number == 0 || number > state->sheets.size()) {
            zip.addPart(name, text);
            continue;
        }
        const Sheet &sheet = *state->sheets[number - 1];
        spliceRows(zip, path, name, text, {sheet.writer->used().reference(), sheet.rowsSink, sheet.rows.file});
        ++sheetsFound;
    }
    if (sheetsFound != state->sheets.size())
        throw WorkbookError(failureText(path, "the workbook libxlsxwriter wrote lacks a sheet"));
    zip.finish();
    out.close(path);
    const std::string different = whyNotAsWritten(out.name->path(), zip.fileCrc(), zip.fileBytes());
    if (!different.empty())
        throw WorkbookError(failureText(path, different));
    if (const int error = platform::replaceFile(out.name->path(), path))
        throw WorkbookError(failureText(path, errnoText(error)));
    out.name->release();
}

void checkWorkbookTarget(const std::string &path) {
    targetFolder(path);
    std::FILE *file = nullptr;
    const std::unique_ptr<TemporaryFile> probe = temporaryBeside(path, file);
    std::fclose(file);
}
