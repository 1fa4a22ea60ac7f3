// Fuzzes the batch row steps over hostile cell texts: the JSON cells, the sheet check and the bodies they build.
#include "operations/batchsteps.h"
#include "operations/operationerror.h"
#include "service/masking.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Two cell texts, for Roles and DeviceGroups, separated by a NUL byte.
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t split = input.find('\0');
    const std::string roles = input.substr(0, split);
    const std::string groups = split == std::string::npos ? std::string() : input.substr(split + 1);

    const std::vector<std::string> columns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                              "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};
    SheetTable::Row row(columns.size(), CellValue::fromText("x"));
    row[3] = CellValue::fromText(roles);
    row[4] = CellValue::fromText(groups);
    const SheetTable table(columns, {row}, "CreateUser");

    const std::vector<SheetFault> faults = checkSheet(createUsersBatch(), table);
    (void)faultList(faults);
    try {
        const RowRequest request = createUserRow(RowCells(table, 0), "https://acme.app.tessaron.com/api/v1/users");
        if (!faults.empty())
            __builtin_trap(); // the check and the row step must agree
        (void)maskedJsonBody(*request.body);
        (void)request.body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const OperationError &) {
        if (faults.empty())
            __builtin_trap();
    }
    return 0;
}
