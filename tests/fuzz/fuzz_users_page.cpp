// Fuzzes the users export's page parsing and the cells built from its users.
#include "operations/operationerror.h"
#include "operations/userspage.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    std::vector<SheetTable::Row> rows;
    try {
        const UsersPage page = parseUsersPage(body);
        appendUsers(page, rows);
    } catch (const OperationError &) {
    }
    for (const SheetTable::Row &row : rows)
        for (const CellValue &cell : row)
            (void)cell.cellText();
    return 0;
}
