// Writing a SheetTable as a one-sheet xlsx workbook with libxlsxwriter.
#include "workbook/xlsxwriter.h"

#include "workbook/dateserial.h"
#include "workbook/escapes.h"

#include <xlsxwriter.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

constexpr std::size_t maxSheetRows = 1048576;
constexpr std::size_t maxSheetColumns = 16384;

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

// Whether the text must be escaped or cut before it goes into a cell; most texts go in as they are.
bool needsRewriting(const std::string &text) {
    if (text.size() > maxCellCharacters)
        return true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0xEF ||
            (c == '_' && i + 1 < text.size() && text[i + 1] == 'x'))
            return true;
    }
    return false;
}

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

class SheetWriter {
public:
    SheetWriter(lxw_workbook *workbook, lxw_worksheet *worksheet, const std::string &path)
        : m_worksheet(worksheet), m_path(path) {
        m_dateFormat = workbook_add_format(workbook);
        format_set_num_format(m_dateFormat, "yyyy-mm-dd hh:mm:ss");
    }

    void write(lxw_row_t row, lxw_col_t column, const CellValue &value) {
        switch (value.kind()) {
        case CellValue::Kind::Empty:
            return;
        case CellValue::Kind::Text:
            writeText(row, column, value.text());
            return;
        case CellValue::Kind::Number:
            if (std::isnan(value.number()))
                return;
            if (std::isinf(value.number()))
                writeText(row, column, value.cellText());
            else
                check(worksheet_write_number(m_worksheet, row, column, value.number(), nullptr));
            return;
        case CellValue::Kind::Boolean:
            check(worksheet_write_boolean(m_worksheet, row, column, value.boolean(), nullptr));
            return;
        case CellValue::Kind::DateTime: {
            double serial;
            // A date before 1899-12-31 has no serial in a workbook; it keeps its text.
            if (serialFromDateTime(value.dateTime(), serial))
                check(worksheet_write_number(m_worksheet, row, column, serial, m_dateFormat));
            else
                writeText(row, column, value.cellText());
            return;
        }
        case CellValue::Kind::List:
            writeText(row, column, value.cellText());
            return;
        }
    }

    void writeText(lxw_row_t row, lxw_col_t column, const std::string &text) {
        if (text.empty())
            return;
        if (needsRewriting(text))
            check(worksheet_write_string(m_worksheet, row, column, cellTextForWriting(text).c_str(), nullptr));
        else
            check(worksheet_write_string(m_worksheet, row, column, text.c_str(), nullptr));
    }

private:
    void check(lxw_error error) {
        if (error != LXW_NO_ERROR)
            throw WorkbookError(failureText(m_path, lxw_strerror(error)));
    }

    lxw_worksheet *m_worksheet;
    lxw_format *m_dateFormat;
    const std::string &m_path;
};

} // namespace

std::string cellTextForWriting(const std::string &text) {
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

void writeSheet(const SheetTable &table, const std::string &path, const std::string &sheetName) {
    writeSheets({{sheetName, &table}}, path);
}

void writeSheets(const std::vector<NamedSheet> &sheets, const std::string &path) {
    namespace fs = std::filesystem;
    for (const NamedSheet &sheet : sheets) {
        if (sheet.table->rowCount() + 1 > maxSheetRows)
            throw WorkbookError(failureText(path, "the table has more rows than a sheet holds"));
        if (sheet.table->columnNames().size() > maxSheetColumns)
            throw WorkbookError(failureText(path, "the table has more columns than a sheet holds"));
    }
    if (fs::path(path).filename().empty())
        throw WorkbookError(failureText(path, "the path names no file"));

    fs::path folder = fs::path(path).parent_path();
    if (folder.empty())
        folder = ".";
    std::error_code error;
    if (!fs::is_directory(folder, error))
        throw WorkbookError(failureText(path, "folder '" + folder.string() + "' does not exist"));

    std::string pattern = (folder / ("." + fs::path(path).filename().string() + ".XXXXXX")).string();
    int descriptor = mkstemp(pattern.data());
    if (descriptor < 0)
        throw WorkbookError(failureText(path, std::strerror(errno)));
    TemporaryFile temporary(pattern);
    mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);
    close(descriptor);

    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;
    lxw_workbook *workbook = workbook_new_opt(temporary.path().c_str(), &options);
    if (!workbook)
        throw WorkbookError(failureText(path, "libxlsxwriter could not create the workbook"));
    std::unique_ptr<lxw_workbook, void (*)(lxw_workbook *)> guard(workbook, lxw_workbook_free);

    for (const NamedSheet &sheet : sheets) {
        const std::string &sheetName = sheet.name;
        lxw_error nameError = workbook_validate_sheet_name(workbook, sheetName.c_str());
        if (nameError != LXW_NO_ERROR)
            throw WorkbookError(failureText(path, "sheet name '" + sheetName + "': " + lxw_strerror(nameError)));
        lxw_worksheet *worksheet = workbook_add_worksheet(workbook, sheetName.c_str());
        if (!worksheet)
            throw WorkbookError(failureText(path, "libxlsxwriter could not add sheet '" + sheetName + "'"));

        SheetWriter writer(workbook, worksheet, path);
        const std::vector<std::string> &names = sheet.table->columnNames();
        for (std::size_t column = 0; column < names.size(); ++column)
            writer.writeText(0, static_cast<lxw_col_t>(column), names[column]);
        const std::vector<SheetTable::Row> &rows = sheet.table->rows();
        for (std::size_t row = 0; row < rows.size(); ++row) {
            for (std::size_t column = 0; column < rows[row].size(); ++column)
                writer.write(static_cast<lxw_row_t>(row + 1), static_cast<lxw_col_t>(column), rows[row][column]);
        }
    }

    lxw_error closeError = workbook_close(guard.release());
    if (closeError != LXW_NO_ERROR)
        throw WorkbookError(failureText(path, lxw_strerror(closeError)));
    if (std::rename(temporary.path().c_str(), path.c_str()) != 0)
        throw WorkbookError(failureText(path, std::strerror(errno)));
    temporary.release();
}
