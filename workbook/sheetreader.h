// The sheet part of a workbook, read into a table.
#pragma once

#include "workbook/sharedstrings.h"
#include "workbook/sheettable.h"
#include "workbook/xlsxpackage.h"

#include <string>
#include <vector>

namespace xlsx {

// Reads the sheet part into the table of sheet sheetName (see readSheet for the rules); cells refer to the shared
// strings, and dateStyles tells which cell formats show dates. Counts what it keeps against the package's budget.
SheetTable readSheetPart(Package &package, const std::string &part, const std::string &sheetName,
                         const SharedStrings &sharedStrings, const std::vector<bool> &dateStyles, bool date1904);

} // namespace xlsx
