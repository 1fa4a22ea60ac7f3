// Fuzzes the reader with whole package bytes: zip handling, relationships and every part behind them.
#include "workbook/xlsxreader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    XlsxReadLimits limits;
    limits.maxInflatedBytes = 64u << 20;
    for (const char *sheet : {"CreateUser", "Data", "Dates", "Sparse"}) {
        try {
            SheetTable table = readSheetFromMemory(data, size, sheet, "fuzz", limits);
            for (const SheetTable::Row &row : table.rows()) {
                for (const CellValue &cell : row)
                    (void)cell.cellText();
            }
        } catch (const WorkbookError &) {
        }
    }
    return 0;
}
