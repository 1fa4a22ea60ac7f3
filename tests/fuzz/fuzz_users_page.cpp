// Fuzzes the users export's page parsing and the cells built from its users, and checks that reading a page through
// without its document gives what the document gives.
#include "operations/operationerror.h"
#include "operations/userspage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    std::vector<SheetTable::Row> rows;
    std::optional<UsersPage> scanned;
    try {
        UsersPage page = scanUsersPage(body);
        scannedUsers(page);
        scanned = std::move(page);
    } catch (const OperationError &) {
    }
    bool parsed = false;
    try {
        const UsersPage page = parseUsersPage(body);
        const std::size_t users = appendUsers(page, rows);
        parsed = true;
        if (!scanned || scanned->truncated != page.truncated || scanned->users != users)
            std::abort();
        loadUsersPage(*scanned);
        if (scanned->document != page.document)
            std::abort();
    } catch (const OperationError &) {
    }
    if (scanned && !parsed)
        std::abort();
    for (const SheetTable::Row &row : rows)
        for (const CellValue &cell : row)
            (void)cell.cellText();
    return 0;
}
