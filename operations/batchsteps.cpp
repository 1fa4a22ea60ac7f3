// The reading of a row as its kind describes it, its request, the sheet check and the log table of a batch.
#include "operations/batchsteps.h"

#include "operations/diagnostics.h"
#include "operations/operationerror.h"
#include "service/encoding.h"
#include "service/masking.h"
#include "text/json.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace {

// Returned by the readers below in place of a cell that can't be used, once a checking reader has
// recorded the fault. It lives as long as the program because cell() hands out a reference to it
// and readBatchRow keeps its address.
const CellValue kStandIn;

// At most this many characters of a cell are quoted in a message.
std::string quoted(const std::string &text) {
    // The limit counts bytes, so a text of multi-byte characters is quoted with fewer than 60
    // characters.
    constexpr std::size_t kLimit = 60;
    if (text.size() <= kLimit)
        return "\"" + text + "\"";
    std::size_t cut = kLimit;
    // text[cut] is the first byte left out. If it continues a character, the cut would split that
    // character, so the cut moves back to its first byte: with a two-byte character at bytes 59
    // and 60, cut ends at 59 and the character is dropped whole.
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

// `row` counts from 0 among the data rows, hence the + 1; the sheet's own number comes from the
// table.
std::string rowLabel(const SheetTable &table, std::size_t row) {
    return "Row " + std::to_string(row + 1) + " of " + std::to_string(table.rowCount()) + " (sheet row " +
           std::to_string(table.sheetRow(row)) + ")";
}

// The two kinds of reader part here. With a fault list the call returns, so a caller must go on
// with a substitute value; without one it throws, so whatever follows a call to fault() runs for a
// checking reader only.
void RowCells::fault(std::size_t sheetRow, const std::string &column, const std::string &reason) const {
    if (m_faults) {
        m_faults->push_back({sheetRow, column, reason});
        return;
    }
    // The label comes from m_row, not from `sheetRow`, so a missing column is also reported with
    // the row being read when it was noticed.
    throw OperationError(rowLabel(m_table, m_row) + ", column \"" + column + "\": " + reason);
}

const CellValue *RowCells::usable(const std::string &column) const {
    if (!m_table.hasColumn(column)) {
        const std::string sheet = m_table.sheetName().empty() ? "" : m_table.sheetName() + " ";
        // The 0 marks a fault of the whole sheet: checkSheet relies on it to report the column
        // once and to put it first.
        fault(0, column, "the sheet " + sheet + "has no such column");
        return nullptr;
    }
    const CellValue &value = m_table.cell(column, m_row);
    if (value.kind() == CellValue::Kind::UnsavedFormula) {
        // checkSheet recognises this fault by comparing the reason with the same constant; another
        // wording here would bring back duplicates there.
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
    // The fault is recorded already, so the empty-cell check below is skipped and the row gets one
    // fault for this column, not two.
    if (!value)
        return kStandIn.cellText();
    if (value->isEmpty())
        fault(m_table.sheetRow(m_row), column, "the cell is empty: the request would name the user \"nan\"");
    return value->cellText();
}

// Gives JSON null wherever a fault was recorded, so a checking reader can go on to the next
// column.
nlohmann::ordered_json RowCells::json(const std::string &column) const {
    const CellValue *value = usable(column);
    if (!value)
        return nullptr;
    const std::string cellText = value->cellText();
    try {
        return text::parseOrderedJson(cellText);
    } catch (const std::exception &error) {
        // For a throwing reader this call raises OperationError out of the handler, replacing the
        // parser's exception with one that names the row and column.
        fault(m_table.sheetRow(m_row), column,
              "the cell text " + quoted(cellText) + " is not JSON (" + error.what() + ")");
        return nullptr;
    }
}

// Passes the row's own sheet number, so the fault is listed under its row and not merged as a
// missing column would be.
void RowCells::refuse(const std::string &column, const std::string &reason) const {
    fault(m_table.sheetRow(m_row), column, reason);
}

// Faults are gathered row by row, tidied within the row, then added to the list. Since columns are
// looked up while reading rows, a table without rows gives an empty list.
std::vector<SheetFault> checkSheet(const BatchParameters &parameters, const SheetTable &table) {
    std::vector<SheetFault> faults;
    // Kept outside the row loop, as a missing column is noticed again in each row that reads it.
    std::vector<std::string> missing;
    const std::vector<std::string> &columns = table.columnNames();
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        // A new list for each row, so repeats of a formula fault are dropped within one row but
        // kept across rows.
        std::vector<SheetFault> found;
        // A kind without described columns (one made by code, as a sync's actions) checks a row by making it.
        if (parameters.columns.empty() && parameters.rowStep)
            parameters.rowStep(RowCells(table, row, found), "https://check/", {});
        else
            readBatchRow(parameters, RowCells(table, row, found));
        // A formula without a value is refused in every column, once: the log could not show it either.
        std::unordered_set<std::string> formulaColumns;
        // insert().second is false for a column already seen, so the first formula fault of a
        // column stays and later ones go. The set is captured by reference because remove_if may
        // copy the predicate, and the scan below needs the filled set.
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const SheetFault &f) {
                                       return f.reason == kUnsavedFormulaReason &&
                                              !formulaColumns.insert(f.column).second;
                                   }),
                    found.end());
        // Adds formula cells in columns the kind does not read. A formula in a column it does read
        // is in the set already and is not added again. Cells and column names are matched by
        // index.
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

// Each line starts with a newline, so the list can follow a heading directly; without faults it is
// empty. With 23 faults and a limit of 20 it shows 20 lines and "and 3 more".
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

// Works in two passes: the columns are read in the kind's order, then the body is built from the
// values in the order of its members.
BatchRow readBatchRow(const BatchKind &kind, const RowCells &cells) {
    BatchRow row;
    // The cells read so far, by column; a column read only under a condition may be left out.
    std::vector<std::pair<const char *, const CellValue *>> read;
    // The names are the kind's own pointers, not copies, so they are compared by content with
    // strcmp.
    std::vector<std::pair<const char *, nlohmann::ordered_json>> values;
    read.reserve(kind.columns.size());
    values.reserve(kind.columns.size());
    for (const KindColumn &column : kind.columns) {
        // A conditional column is read only if its condition column was read before it and holds
        // false. The condition must therefore stand earlier in the kind and be a Text or Password
        // column, as the other uses are not entered in `read`. A skipped column raises no fault,
        // even when the sheet lacks it.
        if (column.onlyWhenFalse) {
            const auto condition = std::find_if(read.begin(), read.end(), [&](const auto &cell) {
                return std::strcmp(cell.first, column.onlyWhenFalse) == 0;
            });
            if (condition == read.end() || !condition->second->equalsFalse())
                continue;
        }
        switch (column.use) {
        case CellUse::UserName:
            row.userName = cells.userName(column.name);
            values.emplace_back(column.name, row.userName);
            break;
        case CellUse::Json:
            values.emplace_back(column.name, cells.json(column.name));
            break;
        case CellUse::Text:
        case CellUse::Password: {
            const CellValue &cell = cells.cell(column.name);
            // Keeps the address of the cell, since a later condition needs the cell value itself
            // and not its text.
            read.emplace_back(column.name, &cell);
            values.emplace_back(column.name, cell.cellText());
            if (column.use == CellUse::Password)
                row.secrets = passwordSecrets(cell);
            break;
        }
        }
    }
    // The body stays unset, not an empty object; rowRequest tells the two apart to choose the
    // trace lines.
    if (kind.body.empty())
        return row;
    row.body = nlohmann::ordered_json::object();
    for (const BodyMember &member : kind.body) {
        const auto value = std::find_if(values.begin(), values.end(),
                                        [&](const auto &cell) { return std::strcmp(cell.first, member.column) == 0; });
        // A column that was skipped leaves its member out of the body instead of sending it as
        // null.
        if (value != values.end())
            (*row.body)[member.member] = value->second;
    }
    return row;
}

RowRequest rowRequest(const BatchKind &kind, BatchRow row, const std::string &usersTarget,
                      const RequestSettings &settings) {
    RowRequest request;
    // Copied, not moved, because the target and the trace below still read row.userName.
    request.userName = row.userName;
    // The name is encoded so that it stays one query value: an "&" in it would otherwise begin
    // another parameter.
    const std::string target =
        kind.target == KindTarget::UserQuery ? usersTarget + "?username=" + percentEncode(row.userName) : usersTarget;
    if (row.body) {
        // Must come before makeRequest, which takes the body by move.
        request.traces.push_back("User body: " + maskedJsonBody(*row.body));
        if (kind.traceTarget)
            request.traces.push_back("Target: " + target);
    } else {
        request.traces.push_back(std::string(userColumn(kind)) + ": " + row.userName);
    }
    // Assigns the ServiceRequest part alone, so the user name and the traces set above are kept.
    static_cast<ServiceRequest &>(request) =
        makeRequest(kind.call, target, std::move(row.body), settings, std::move(row.secrets));
    return request;
}

// With a throwing reader a fault ends the step before a request exists. With a checking reader a
// request is still built, from substitute values, and checkSheet discards it.
RowRequest createUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings) {
    return rowRequest(createUsersBatch(), readBatchRow(createUsersBatch(), cells), usersTarget, settings);
}

RowRequest updateUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings) {
    return rowRequest(updateUsersBatch(), readBatchRow(updateUsersBatch(), cells), usersTarget, settings);
}

RowRequest deleteUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings) {
    return rowRequest(deleteUsersBatch(), readBatchRow(deleteUsersBatch(), cells), usersTarget, settings);
}

// Both lists need one entry per row of the table, in row order, as BatchRecord keeps them.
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
    // The check keeps a sheet without passwords from gaining an empty Password column.
    if (table.hasColumn("Password"))
        table.setColumn("Password", std::vector<CellValue>(table.rowCount()));
}
