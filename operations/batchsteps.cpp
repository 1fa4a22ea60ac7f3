// Row steps of Create, Update and Delete Users, and the log table of a batch.
#include "operations/batchsteps.h"

#include "operations/diagnostics.h"
#include "operations/operationerror.h"
#include "service/encoding.h"
#include "service/masking.h"
#include "text/json.h"

#include <algorithm>
#include <unordered_set>

namespace {

const CellValue kStandIn;

// At most this many characters of a cell are quoted in a message.
std::string quoted(const std::string &text) {
    constexpr std::size_t kLimit = 60;
    if (text.size() <= kLimit)
        return "\"" + text + "\"";
    std::size_t cut = kLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // never inside a UTF-8 sequence
    return "\"" + text.substr(0, cut) + "...\"";
}

std::vector<std::string> passwordSecrets(const CellValue &password) {
    // An empty cell sends "nan", which is no secret worth masking everywhere.
    if (password.isEmpty())
        return {};
    return {password.cellText()};
}

} // namespace

std::string rowLabel(const SheetTable &table, std::size_t row) {
    return "Row " + std::to_string(row + 1) + " of " + std::to_string(table.rowCount()) + " (sheet row " +
           std::to_string(table.sheetRow(row)) + ")";
}

void RowCells::fault(std::size_t sheetRow, const std::string &column, const std::string &reason) const {
    if (m_faults) {
        m_faults->push_back({sheetRow, column, reason});
        return;
    }
    throw OperationError(rowLabel(m_table, m_row) + ", column \"" + column + "\": " + reason);
}

const CellValue *RowCells::usable(const std::string &column) const {
    if (!m_table.hasColumn(column)) {
        const std::string sheet = m_table.sheetName().empty() ? "" : m_table.sheetName() + " ";
        fault(0, column, "the sheet " + sheet + "has no such column");
        return nullptr;
    }
    const CellValue &value = m_table.cell(column, m_row);
    if (value.kind() == CellValue::Kind::UnsavedFormula) {
        fault(m_table.sheetRow(m_row), column, kUnsavedFormulaReason);
        return nullptr;
    }
    return &value;
}

const CellValue &RowCells::cell(const std::string &column) const {
    const CellValue *value = usable(column);
    return value ? *value : kStandIn;
}

std::string RowCells::text(const std::string &column) const {
    return cell(column).cellText();
}

std::string RowCells::userName(const std::string &column) const {
    const CellValue *value = usable(column);
    if (!value)
        return kStandIn.cellText();
    if (value->isEmpty())
        fault(m_table.sheetRow(m_row), column, "the cell is empty: the request would name the user \"nan\"");
    return value->cellText();
}

nlohmann::ordered_json RowCells::json(const std::string &column) const {
    const CellValue *value = usable(column);
    if (!value)
        return nullptr;
    const std::string cellText = value->cellText();
    try {
        return text::parseOrderedJson(cellText);
    } catch (const std::exception &error) {
        fault(m_table.sheetRow(m_row), column,
              "the cell text " + quoted(cellText) + " is not JSON (" + error.what() + ")");
        return nullptr;
    }
}

void RowCells::refuse(const std::string &column, const std::string &reason) const {
    fault(m_table.sheetRow(m_row), column, reason);
}

std::vector<SheetFault> checkSheet(const BatchParameters &parameters, const SheetTable &table) {
    std::vector<SheetFault> faults;
    std::vector<std::string> missing;
    const std::vector<std::string> &columns = table.columnNames();
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        std::vector<SheetFault> found;
        parameters.rowStep(RowCells(table, row, found), "https://check/", {});
        // A formula without a value is refused in every column, once (Email is read twice): the log could not show
        // it either.
        std::unordered_set<std::string> formulaColumns;
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const SheetFault &f) {
                                       return f.reason == kUnsavedFormulaReason &&
                                              !formulaColumns.insert(f.column).second;
                                   }),
                    found.end());
        const SheetTable::Row &cells = table.rows()[row];
        for (std::size_t column = 0; column < cells.size(); ++column)
            if (cells[column].kind() == CellValue::Kind::UnsavedFormula &&
                formulaColumns.insert(columns[column]).second)
                found.push_back({table.sheetRow(row), columns[column], kUnsavedFormulaReason});
        for (SheetFault &fault : found) {
            if (fault.sheetRow == 0) {
                if (std::find(missing.begin(), missing.end(), fault.column) != missing.end())
                    continue;
                missing.push_back(fault.column);
            }
            faults.push_back(std::move(fault));
        }
    }
    // Missing columns first: they explain every row.
    std::stable_partition(faults.begin(), faults.end(), [](const SheetFault &f) { return f.sheetRow == 0; });
    return faults;
}

std::string faultList(const std::vector<SheetFault> &faults, std::size_t limit) {
    std::string list;
    for (std::size_t i = 0; i < faults.size() && i < limit; ++i) {
        const SheetFault &f = faults[i];
        list += "\n";
        // One line per fault, whatever the sheet's texts hold.
        const std::string column = escapeControls(f.column);
        list += f.sheetRow == 0 ? "Column \"" + column + "\""
                                : "Sheet row " + std::to_string(f.sheetRow) + ", column \"" + column + "\"";
        list += ": " + escapeControls(f.reason);
    }
    if (faults.size() > limit)
        list += "\nand " + std::to_string(faults.size() - limit) + " more";
    return list;
}

RowRequest createUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["username"] = cells.userName("Email");
    body["firstName"] = cells.text("FirstName");
    body["lastName"] = cells.text("LastName");
    body["email"] = cells.text("Email");
    body["roles"] = cells.json("Roles");
    body["deviceGroups"] = cells.json("DeviceGroups");
    body["enabled"] = cells.text("Enabled");
    body["tempPassword"] = cells.text("TempPassword");
    body["isIdpUser"] = cells.text("IsIdpUser");
    body["idpUsername"] = cells.text("IdpUsername");
    const CellValue &password = cells.cell("Password");
    body["password"] = password.cellText();

    RowRequest request;
    request.userName = body["username"].get<std::string>();
    request.traces = {"User body: " + maskedJsonBody(body), "Target: " + usersTarget};
    static_cast<ServiceRequest &>(request) =
        makeRequest(RequestCall::PostWithData, usersTarget, std::move(body), settings, passwordSecrets(password));
    return request;
}

RowRequest updateUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["username"] = cells.userName("Email");
    body["firstName"] = cells.text("FirstName");
    body["lastName"] = cells.text("LastName");
    body["email"] = cells.text("Email");
    body["enabled"] = cells.text("Enabled");
    body["tempPassword"] = cells.text("TempPassword");
    const CellValue &isIdpUser = cells.cell("IsIdpUser");
    body["isIdpUser"] = isIdpUser.cellText();

    std::vector<std::string> secrets;
    if (isIdpUser.equalsFalse()) {
        const CellValue &password = cells.cell("Password");
        body["password"] = password.cellText();
        secrets = passwordSecrets(password);
    }
    RowRequest request;
    request.userName = body["username"].get<std::string>();
    request.traces = {"User body: " + maskedJsonBody(body)};
    static_cast<ServiceRequest &>(request) =
        makeRequest(RequestCall::PatchWithData, usersTarget, std::move(body), settings, std::move(secrets));
    return request;
}

RowRequest deleteUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings) {
    const std::string userId = cells.userName("UserID");
    RowRequest request;
    request.userName = userId;
    request.traces = {"UserID: " + userId};
    static_cast<ServiceRequest &>(request) =
        makeRequest(RequestCall::Delete, usersTarget + "?username=" + percentEncode(userId), std::nullopt, settings);
    return request;
}

const BatchParameters &createUsersBatch() {
    static const BatchParameters parameters{
        "Create Users",
        "CreateUser",
        createUserRow,
        true,
        "Create User Log.xlsx",
        "CreateUser",
        "Operation Successful. Please refer Create User Log.xlsx file for the details",
        BatchMethod::Post};
    return parameters;
}

const BatchParameters &updateUsersBatch() {
    static const BatchParameters parameters{
        "Update Users",
        "UpdateUser",
        updateUserRow,
        true,
        "Update User Log.xlsx",
        "UpdateUser",
        "Operation Successful. Please refer Update User Log.xlsx file for the details",
        BatchMethod::Patch};
    return parameters;
}

const BatchParameters &deleteUsersBatch() {
    static const BatchParameters parameters{
        "Delete Users",
        "DeleteUser",
        deleteUserRow,
        false,
        "Delete User Log.xlsx",
        "DeleteUser",
        "Operation Successful. Please refer Delete User Log.xlsx file for the details",
        BatchMethod::Delete};
    return parameters;
}

void makeLogTable(SheetTable &table, const std::vector<std::string> &statuses,
                  const std::vector<std::string> &messages) {
    const auto toCells = [](const std::vector<std::string> &texts) {
        std::vector<CellValue> cells;
        cells.reserve(texts.size());
        for (const std::string &text : texts)
            cells.push_back(CellValue::fromText(text));
        return cells;
    };
    table.setColumn("Status", toCells(statuses));
    table.setColumn("Message", toCells(messages));
    if (table.hasColumn("Password"))
        table.setColumn("Password", std::vector<CellValue>(table.rowCount()));
}
