// Fuzzes the users export's page parsing and the cells built from its users, and checks that reading a page through
// without its document, and building only what the export reads, give what the whole document gives.
#include "operations/operationerror.h"
#include "operations/userspage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
        // The document built of what the export reads gives the rows the whole document gives.
        loadUsersPage(*scanned);
        std::vector<SheetTable::Row> loaded;
        for (const nlohmann::json &user : pageUsers(*scanned))
            loaded.push_back(userRow(user));
        if (loaded != std::vector<SheetTable::Row>(rows.end() - static_cast<std::ptrdiff_t>(users), rows.end()))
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
