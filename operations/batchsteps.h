// The rows of a batch: reading a row as its kind describes it, its request, the sheet check and the log table.
#pragma once

#include "operations/batchkind.h"
#include "service/requestlayer.h"
#include "workbook/sheettable.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// A fault in the input sheet, found before anything is sent. `sheetRow` is 0 for a column the sheet lacks.
struct SheetFault {
    std::size_t sheetRow = 0;
    std::string column;
    std::string reason;
};

// Reads the cells of one row for a row step. A throwing reader raises OperationError at the first fault, naming
// the row and the column; a checking reader records every fault and goes on with a stand-in value.
class RowCells {
public:
    RowCells(const SheetTable &table, std::size_t row) : m_table(table), m_row(row) {}
    RowCells(const SheetTable &table, std::size_t row, std::vector<SheetFault> &faults)
        : m_table(table), m_row(row), m_faults(&faults) {}

    // A formula cell without a saved value is a fault, as is a column the sheet lacks.
    const CellValue &cell(const std::string &column) const;
    std::string text(const std::string &column) const;
    // The cell text of the column that names the row's user; an empty cell is a fault, as it would send "nan".
    std::string userName(const std::string &column) const;
    // The cell text parsed as JSON, within the nesting limit.
    nlohmann::ordered_json json(const std::string &column) const;
    // A fault of the row's cell in that column found by the row step itself.
    void refuse(const std::string &column, const std::string &reason) const;

private:
    void fault(std::size_t sheetRow, const std::string &column, const std::string &reason) const;
    // The cell, or null after recording its fault.
    const CellValue *usable(const std::string &column) const;

    const SheetTable &m_table;
    std::size_t m_row;
    std::vector<SheetFault> *m_faults = nullptr;
};

// The request of one sheet row, made from its cells and the settings of the moment, and the row's console lines.
// Its `secrets` are the texts the console must mask while this row is under way.
struct RowRequest : ServiceRequest {
    std::string userName;            // the account the row names: the cell text of Email, or of UserID
    std::vector<std::string> traces; // console lines, secrets already masked
};

// One row of the input sheet as its kind reads it: every column of the kind read once, in the kind's order.
struct BatchRow {
    std::string userName;                       // the cell text of the kind's user column
    std::optional<nlohmann::ordered_json> body; // members in the kind's order; none for a kind without a body
    std::vector<std::string> secrets;           // the row's password, masked while the row is under way
};

// Reads the row's cells as the kind describes them; a throwing reader throws at the first fault.
BatchRow readBatchRow(const BatchKind &kind, const RowCells &cells);

// The request of a row read by readBatchRow, with the settings of the moment.
RowRequest rowRequest(const BatchKind &kind, BatchRow row, const std::string &usersTarget,
                      const RequestSettings &settings);

// The row steps of the three kinds: readBatchRow, then rowRequest.
RowRequest createUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings = {});
RowRequest updateUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings = {});
RowRequest deleteUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings = {});

// Reads every row as the kind describes it with a checking reader: every fault of the sheet, a missing column once,
// and every formula cell without a saved value, in any column.
std::vector<SheetFault> checkSheet(const BatchParameters &parameters, const SheetTable &table);

// The faults as lines, "Sheet row 4, column "Roles": ...", at most `limit` of them, then "and N more".
std::string faultList(const std::vector<SheetFault> &faults, std::size_t limit = 20);

// "Row 3 of 5 (sheet row 4)": the row as counted among the data rows and as the administrator sees it.
std::string rowLabel(const SheetTable &table, std::size_t row);

// Turns the input table into the log table: `Status` and `Message` filled from the outcome lists (in place
// when the table already has them) and every cell of a `Password` column emptied.
void makeLogTable(SheetTable &table, const std::vector<std::string> &statuses,
                  const std::vector<std::string> &messages);
