// Reading one named sheet of an xlsx workbook into a SheetTable.
#pragma once

#include "workbook/sheettable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct XlsxReadLimits {
    // Bytes inflated from the package in all, a guard against zip bombs.
    std::uint64_t maxInflatedBytes = std::uint64_t(1) << 30;
    // Memory the read may build: every cell of the table (each row as wide as the widest, sizeof(CellValue) a
    // cell) and every text (shared strings once). Checked before anything is allocated; 1 GiB is some 33 million
    // cells, far beyond any sheet an administrator sends.
    std::uint64_t maxTableBytes = std::uint64_t(1) << 30;
};

// Reads the sheet whose name equals sheetName exactly. The first row that holds a value gives the column names
// (an empty header cell gives "Unnamed: N", N its 0-based position; a repeated name gets ".1", ".2", ...); every
// later row that holds a value gives a table row, which keeps its sheet row number (SheetTable::sheetRow). Columns
// run from A to the right-most column holding a value. An empty or blank value is an empty cell whatever the cell's
// type; numbers with an elapsed-time format ([h]:mm:ss) stay numbers. Texts of the shared strings part are held
// once. Throws WorkbookError for a missing or unreadable file, a file that is no xlsx package (an encrypted one
// named as such), a missing sheet (naming the sheets there are), malformed content or invalid UTF-8 (naming the
// part and the cell), and a sheet past the limits.
SheetTable readSheet(const std::string &path, const std::string &sheetName, const XlsxReadLimits &limits = {});

// The names of the workbook's sheets, in their order; throws WorkbookError as readSheet does.
std::vector<std::string> readSheetNames(const std::string &path, const XlsxReadLimits &limits = {});

// The same for a workbook held in memory; `label` names it in messages.
SheetTable readSheetFromMemory(const void *data, std::size_t size, const std::string &sheetName,
                               const std::string &label = "workbook in memory", const XlsxReadLimits &limits = {});

// True when a number format code shows a date or time part (d, m, y, h, s outside quotes, brackets and escapes).
bool isDateFormatCode(const std::string &code);
// True when a number format code shows elapsed time: [h], [mm], [ss] and the like, outside quotes.
bool isElapsedTimeFormatCode(const std::string &code);
