// The three batch operations as data: their parameters, their row steps and the log table.
#pragma once

#include "workbook/sheettable.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The request of one sheet row, built from its cells before anything is sent.
struct RowRequest {
    std::string target;
    std::optional<nlohmann::ordered_json> body;
    std::vector<std::string> traces;  // console lines, secrets already masked
    std::vector<std::string> secrets; // texts the console must mask while this row is under way
};

// Builds the request of table row `row` (from 0); `usersTarget` is base URI + "api/v1/users".
// Throws OperationError naming the row and the column at fault.
using RowStep = RowRequest (*)(const SheetTable &table, std::size_t row, const std::string &usersTarget);

enum class BatchMethod { Post, Patch, Delete };

struct BatchParameters {
    std::string inputSheet;
    BatchMethod method;
    RowStep rowStep;
    bool traceResponse; // the response text goes to the console
    std::string logFile;
    std::string logSheet;
    std::string successMessage;
};

const BatchParameters &createUsersBatch();
const BatchParameters &updateUsersBatch();
const BatchParameters &deleteUsersBatch();

RowRequest createUserRow(const SheetTable &table, std::size_t row, const std::string &usersTarget);
RowRequest updateUserRow(const SheetTable &table, std::size_t row, const std::string &usersTarget);
RowRequest deleteUserRow(const SheetTable &table, std::size_t row, const std::string &usersTarget);

// "Row 3 of 5 (sheet row 4)": the row as counted among the data rows and as the administrator sees it.
std::string rowLabel(std::size_t row, std::size_t rowCount);

// Turns the input table into the log table: `Status` and `Message` filled from the outcome lists (in place
// when the table already has them) and every cell of a `Password` column emptied.
void makeLogTable(SheetTable &table, const std::vector<std::string> &statuses,
                  const std::vector<std::string> &messages);
