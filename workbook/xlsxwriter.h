// Writing a SheetTable as a new one-sheet xlsx workbook.
#pragma once

#include "workbook/sheettable.h"

#include <string>
#include <vector>

// Excel's limit on the characters of one cell; longer texts are cut to it.
constexpr std::size_t maxCellCharacters = 32767;

// Writes the table as the only sheet, named sheetName, of a new workbook at path, replacing any file there.
// Row 1 holds the column names. Texts are string cells (never formulas), numbers, booleans and date-times keep
// their kinds, empty values and empty texts leave no cell, lists become compact JSON text. The workbook is
// written beside the target and renamed over it only when complete. Throws WorkbookError naming the path.
void writeSheet(const SheetTable &table, const std::string &path, const std::string &sheetName);

struct NamedSheet {
    std::string name;
    const SheetTable *table;
};

// The same for a workbook of several sheets, in the order given (sample workbooks).
void writeSheets(const std::vector<NamedSheet> &sheets, const std::string &path);

// The text as it goes into a cell: escaped for the package and cut to maxCellCharacters (code points) of text.
std::string cellTextForWriting(const std::string &text);
