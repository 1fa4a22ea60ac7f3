// Fuzzes the handset list parser (the lenient HTML parser, with its CDATA unwrapping) and the devices table.
#include "operations/handsets.h"
#include "operations/operationerror.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    try {
        const SheetTable table = devicesTable(readHandsets(body));
        for (const SheetTable::Row &row : table.rows())
            for (const CellValue &cell : row)
                (void)cell.cellText();
    } catch (const OperationError &) {
    }
    return 0;
}
