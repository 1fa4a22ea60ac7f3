// Writing a SheetTable as a new one-sheet xlsx workbook.
#pragma once

#include "workbook/sheettable.h"

#include <memory>
#include <string>
#include <vector>

// Excel's limit on the characters of one cell; longer texts are cut to it.
constexpr std::size_t maxCellCharacters = 32767;
// The widest a fitted column gets, in characters; longer texts wrap off the edge as usual.
constexpr double maxFittedColumnWidth = 60;

// How a sheet is laid out for a person reading it. The values written are the same whatever the options.
struct WriteOptions {
    // A bold header row that stays in view when scrolling, an autofilter over the table and column widths that
    // fit their content (up to maxFittedColumnWidth).
    bool readable = true;
    // The cells of this column whose text is one of markedValues get a light red fill with dark red text, which
    // stays readable printed in grey. No column is marked when it is empty or the table lacks it.
    std::string markedColumn;
    std::vector<std::string> markedValues;
};

// The options for a log workbook: readable, and the Status cells of rows that failed or were not sent marked.
WriteOptions logWorkbookOptions();

// Writes the table as the only sheet, named sheetName, of a new workbook at path, replacing any file there.
// Row 1 holds the column names. Texts are string cells (never formulas), numbers, booleans and date-times keep
// their kinds (a number as the shortest text that reads back as the same double), empty values and empty texts leave
// no cell, lists become compact JSON text; every text is checked and ill-formed UTF-8 replaced by U+FFFD. The workbook
// (libxlsxwriter's temporary files included) is written beside the target, checked complete, and only then renamed over
// it; a target that exists but may not be written is refused. Throws WorkbookError naming the path; the earlier file is
// then as it was.
void writeSheet(const SheetTable &table, const std::string &path, const std::string &sheetName,
                const WriteOptions &options = {});

// Throws WorkbookError, naming the path and why, when writeSheet could not put a workbook at the path: the path
// names no file, its folder is missing or takes no new file, a folder (or anything but a file) stands there, or the
// file there is read-only. Leaves nothing behind. For a check before work whose record must not be lost.
void checkWorkbookTarget(const std::string &path);

struct NamedSheet {
    std::string name;
    const SheetTable *table;
};

// The same for a workbook of several sheets, in the order given (sample workbooks, the preview, a log with its Undo
// sheet), each sheet written as writeSheet writes its one.
void writeSheets(const std::vector<NamedSheet> &sheets, const std::string &path, const WriteOptions &options = {});
// The same with every cell through libxlsxwriter: the reference that the streamed sheets are checked against. It
// writes numbers as libxlsxwriter does, with 16 significant digits, which does not bring every double back.
void writeSheetsCellByCell(const std::vector<NamedSheet> &sheets, const std::string &path,
                           const WriteOptions &options = {});

// One sheet written row by row as the rows become known, with the same layout, checks and care as writeSheet:
// the workbook grows in a temporary file beside the target, and only finish() checks it and renames it over the
// target. A stream dropped before finish() leaves the target as it was. Throws WorkbookError naming the path.
// Not for use from two threads at once.
class SheetStream {
public:
    // How hard the rows are compressed: Fast (zlib's level 1: quicker, the file some 28% larger) suits a sheet
    // written while a cloud answers; Default compresses as libxlsxwriter does.
    enum class Compression { Fast, Default };

    SheetStream(const std::string &path, const std::string &sheetName, const std::vector<std::string> &columnNames,
                const WriteOptions &options = {}, Compression compression = Compression::Fast);
    ~SheetStream();
    SheetStream(const SheetStream &) = delete;
    SheetStream &operator=(const SheetStream &) = delete;

    // Starts the next sheet, after those before it, with its header row: the rows added from now on go to it.
    void addSheet(const std::string &sheetName, const std::vector<std::string> &columnNames,
                  const WriteOptions &options = {});
    // Appends one row (one value per column) below those added before, in the sheet started last.
    void addRow(const SheetTable::Row &row);
    // Completes the workbook and puts it in place of the target.
    void finish();

private:
    struct Sheet;
    struct State;
    std::unique_ptr<State> m_state;
};

// The text as it goes into a cell: valid UTF-8, escaped for the package and cut to maxCellCharacters (code points).
std::string cellTextForWriting(const std::string &text);
// Whether the text goes into a cell whole, not cut to maxCellCharacters (escapes count, as in cellTextForWriting).
bool fitsInCell(std::string_view text);
