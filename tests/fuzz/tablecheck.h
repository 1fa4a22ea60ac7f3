// The reader harnesses' check of what a read gives.
#pragma once

#include "text/utf8.h"
#include "workbook/sheettable.h"

#include <cstdlib>

// Whatever the reader gives is valid UTF-8 with rising sheet rows; anything else is a fault to report.
inline void checkTable(const SheetTable &table) {
    for (const std::string &name : table.columnNames()) {
        if (!text::isValidUtf8(name))
            std::abort();
    }
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        if (table.sheetRow(row) < 2 || (row > 0 && table.sheetRow(row) <= table.sheetRow(row - 1)))
            std::abort();
        for (const CellValue &cell : table.rows()[row]) {
            if (!text::isValidUtf8(cell.cellText()))
                std::abort();
        }
    }
}
