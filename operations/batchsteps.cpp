// Row steps of Create, Update and Delete Users, and the log table of a batch.
#include "operations/batchsteps.h"

#include "operations/operationerror.h"
#include "service/encoding.h"
#include "service/masking.h"

namespace {

// Reads the cells of one row, naming the row and column in every failure.
class RowCells {
public:
    RowCells(const SheetTable &table, std::size_t row) : m_table(table), m_row(row) {}

    const CellValue &cell(const std::string &column) const {
        if (!m_table.hasColumn(column)) {
            throw OperationError(where(column) + ": the sheet " + sheetText() + "has no such column");
        }
        return m_table.cell(column, m_row);
    }

    std::string text(const std::string &column) const { return cell(column).cellText(); }

    nlohmann::ordered_json json(const std::string &column) const {
        const std::string cellText = text(column);
        try {
            return nlohmann::ordered_json::parse(cellText);
        } catch (const nlohmann::json::exception &error) {
            throw OperationError(where(column) + ": the cell text \"" + cellText + "\" is not JSON (" + error.what() +
                                 ")");
        }
    }

private:
    std::string where(const std::string &column) const {
        return rowLabel(m_row, m_table.rowCount()) + ", column \"" + column + "\"";
    }
    std::string sheetText() const { return m_table.sheetName().empty() ? "" : m_table.sheetName() + " "; }

    const SheetTable &m_table;
    std::size_t m_row;
};

std::vector<std::string> passwordSecrets(const CellValue &password) {
    // An empty cell sends "nan", which is no secret worth masking everywhere.
    if (password.isEmpty())
        return {};
    return {password.cellText()};
}

} // namespace

std::string rowLabel(std::size_t row, std::size_t rowCount) {
    return "Row " + std::to_string(row + 1) + " of " + std::to_string(rowCount) + " (sheet row " +
           std::to_string(row + 2) + ")";
}

RowRequest createUserRow(const SheetTable &table, std::size_t row, const std::string &usersTarget) {
    const RowCells cells(table, row);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["username"] = cells.text("Email");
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
    request.target = usersTarget;
    request.traces = {"User body: " + maskedJsonBody(body), "Target: " + usersTarget};
    request.secrets = passwordSecrets(password);
    request.body = std::move(body);
    return request;
}

RowRequest updateUserRow(const SheetTable &table, std::size_t row, const std::string &usersTarget) {
    const RowCells cells(table, row);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["username"] = cells.text("Email");
    body["firstName"] = cells.text("FirstName");
    body["lastName"] = cells.text("LastName");
    body["email"] = cells.text("Email");
    body["enabled"] = cells.text("Enabled");
    body["tempPassword"] = cells.text("TempPassword");
    const CellValue &isIdpUser = cells.cell("IsIdpUser");
    body["isIdpUser"] = isIdpUser.cellText();

    RowRequest request;
    if (isIdpUser.equalsFalse()) {
        const CellValue &password = cells.cell("Password");
        body["password"] = password.cellText();
        request.secrets = passwordSecrets(password);
    }
    request.target = usersTarget;
    request.traces = {"User body: " + maskedJsonBody(body)};
    request.body = std::move(body);
    return request;
}

RowRequest deleteUserRow(const SheetTable &table, std::size_t row, const std::string &usersTarget) {
    const RowCells cells(table, row);
    const std::string userId = cells.text("UserID");
    RowRequest request;
    request.traces = {"UserID: " + userId};
    request.target = usersTarget + "?username=" + percentEncode(userId);
    return request;
}

const BatchParameters &createUsersBatch() {
    static const BatchParameters parameters{
        "CreateUser",
        BatchMethod::Post,
        createUserRow,
        true,
        "Create User Log.xlsx",
        "CreateUser",
        "Operation Successful. Please refer Create User Log.xlsx file for the details"};
    return parameters;
}

const BatchParameters &updateUsersBatch() {
    static const BatchParameters parameters{
        "UpdateUser",
        BatchMethod::Patch,
        updateUserRow,
        true,
        "Update User Log.xlsx",
        "UpdateUser",
        "Operation Successful. Please refer Update User Log.xlsx file for the details"};
    return parameters;
}

const BatchParameters &deleteUsersBatch() {
    static const BatchParameters parameters{
        "DeleteUser",
        BatchMethod::Delete,
        deleteUserRow,
        false,
        "Delete User Log.xlsx",
        "DeleteUser",
        "Operation Successful. Please refer Delete User Log.xlsx file for the details"};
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
