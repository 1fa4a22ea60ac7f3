// The outcome of every row as plain text, for when the log workbook itself cannot be written.
#include "operations/logrecord.h"

#include "operations/operationerror.h"
#include "text/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// Puts the cell's text in quotes, each quote inside doubled: say "hi" becomes "say ""hi""", and
// the text =1+1 becomes "'=1+1".
std::string csvField(const CellValue &cell) {
    if (cell.isEmpty())
        return "\"\"";
    std::string text = text::toValidUtf8(cell.cellText());
    // Only text cells get the apostrophe; a cell of another kind keeps its text even when that
    // begins with a minus sign. The empty check must come before front().
    if (cell.kind() == CellValue::Kind::Text && !text.empty() && std::strchr("=+-@\t\r", text.front()))
        text.insert(0, "'");
    std::string field = "\"";
    for (const char c : text) {
        if (c == '"')
            field += '"';
        field += c;
    }
    return field + "\"";
}

} // namespace

std::string logRecordText(const SheetTable &log) {
    std::string out;
    const std::vector<std::string> &names = log.columnNames();
    // Column names pass through csvField as text cells, so they are quoted and guarded like the
    // rows.
    for (std::size_t column = 0; column < names.size(); ++column)
        out += (column ? "," : "") + csvField(CellValue::fromText(names[column]));
    out += "\r\n";
    for (const SheetTable::Row &row : log.rows()) {
        for (std::size_t column = 0; column < row.size(); ++column)
            out += (column ? "," : "") + csvField(row[column]);
        out += "\r\n";
    }
    return out;
}

std::string writeLogRecord(const SheetTable &log, const std::string &logPath) {
    namespace fs = std::filesystem;
    fs::path base(logPath);
    // Another extension stays in the name: Log.xlsm gives Log.xlsm.csv.
    if (base.extension() == ".xlsx")
        base.replace_extension();
    const std::string text = logRecordText(log);
    for (int copy = 1; copy <= 100; ++copy) {
        const std::string path = base.string() + (copy == 1 ? "" : " (" + std::to_string(copy) + ")") + ".csv";
        // "x": never over a file that is there, an earlier record perhaps.
        std::FILE *file = std::fopen(path.c_str(), "wbx");
        // Only a taken name moves on to the next number; any other error ends the search at once.
        if (!file && errno == EEXIST)
            continue;
        if (!file)
            throw OperationError("The record " + path + " could not be made: " + std::strerror(errno));
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // The first error is kept, as later calls may change errno. Buffered bytes may fail only
        // at the flush or close, so both are checked too.
        int reason = written ? 0 : errno;
        if (std::fflush(file) != 0 && reason == 0)
            reason = errno;
        if (std::fclose(file) != 0 && reason == 0)
            reason = errno;
        if (written && reason == 0)
            return path;
        std::remove(path.c_str());
        // EIO stands in when a short write left errno at zero.
        throw OperationError("The record " + path + " could not be written: " + std::strerror(reason ? reason : EIO));
    }
    throw OperationError("No record beside " + logPath + " could be made: " + base.string() +
                         ".csv and 99 numbered copies are there already");
}
