// Fuzzes the reader with whole package bytes: zip handling, relationships and every part behind them.
#include "tests/fuzz/tablecheck.h"
#include "workbook/xlsxreader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The real limits, so that what they let through is fuzzed too.
    const XlsxReadLimits limits;
    for (const char *sheet : {"CreateUser", "Data", "Dates", "Sparse"}) {
        try {
            SheetTable table = readSheetFromMemory(data, size, sheet, "fuzz", limits);
            checkTable(table);
        } catch (const WorkbookError &) {
        }
    }
    return 0;
}
