// The three batch operations as data: their parameters, their row steps, the sheet check and the log table.
#pragma once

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

// Makes the request of one row; `usersTarget` is base URI + "api/v1/users".
using RowStep = RowRequest (*)(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings);

// Which of the three a batch is.
enum class BatchMethod { Post, Patch, Delete };

struct BatchParameters {
    std::string title; // "Create Users", as the drop-down names it
    std::string inputSheet;
    RowStep rowStep;
    bool traceResponse; // the response text goes to the console
    std::string logFile;
    std::string logSheet;
    std::string successMessage;
    BatchMethod method = BatchMethod::Post;
};

const BatchParameters &createUsersBatch();
const BatchParameters &updateUsersBatch();
const BatchParameters &deleteUsersBatch();

RowRequest createUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings = {});
RowRequest updateUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings = {});
RowRequest deleteUserRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings = {});

// Runs the row step over every row with a checking reader: every fault of the sheet, a missing column once, and
// every formula cell without a saved value, in any column.
std::vector<SheetFault> checkSheet(const BatchParameters &parameters, const SheetTable &table);

// The faults as lines, "Sheet row 4, column "Roles": ...", at most `limit` of them, then "and N more".
std::string faultList(const std::vector<SheetFault> &faults, std::size_t limit = 20);

// "Row 3 of 5 (sheet row 4)": the row as counted among the data rows and as the administrator sees it.
std::string rowLabel(const SheetTable &table, std::size_t row);

// Turns the input table into the log table: `Status` and `Message` filled from the outcome lists (in place
// when the table already has them) and every cell of a `Password` column emptied.
void makeLogTable(SheetTable &table, const std::vector<std::string> &statuses,
                  const std::vector<std::string> &messages);
