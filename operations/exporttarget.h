// Where an export may write: nowhere that holds anything but an earlier export of the same kind.
#pragma once

#include <string>

// Returns when nothing is at `path`, or when it holds an earlier export of this kind: an xlsx workbook whose only
// sheet is `sheetName`. Throws WorkbookError naming the file for anything else there (another workbook, a file
// that is no workbook, a folder, a link to nothing), which is then left as it is.
void checkExportTarget(const std::string &path, const std::string &sheetName);
