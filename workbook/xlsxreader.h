// Reading one named sheet of an xlsx workbook into a SheetTable.
#pragma once

#include "workbook/sheettable.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct XlsxReadLimits {
    // Bytes inflated from the package in all, a guard against zip bombs.
    std::uint64_t maxInflatedBytes = std::uint64_t(1) << 30;
};

// Reads the sheet whose name equals sheetName exactly. The first row that holds a value gives the column names
// (an empty header cell gives "Unnamed: N", N its 0-based position; a repeated name gets ".1", ".2", ...); every
// later row that holds a value gives a table row. Columns run from A to the right-most column holding a value.
// Throws WorkbookError for a missing or unreadable file, a file that is no xlsx package, a missing sheet
// (naming the sheets there are) and malformed content.
SheetTable readSheet(const std::string &path, const std::string &sheetName, const XlsxReadLimits &limits = {});

// The same for a workbook held in memory; `label` names it in messages.
SheetTable readSheetFromMemory(const void *data, std::size_t size, const std::string &sheetName,
                               const std::string &label = "workbook in memory", const XlsxReadLimits &limits = {});

// True when a number format code shows a date or time part (d, m, y, h, s outside quotes, brackets and escapes).
bool isDateFormatCode(const std::string &code);
