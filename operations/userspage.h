// The users export's pages: their target, their parsing into rows and the last-login text.
#pragma once

#include "workbook/sheettable.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Offset by which the user search pages advance.
inline constexpr std::uint64_t kUsersPageStep = 50;

// The ten column headers of "Users List", in order.
const std::vector<std::string> &userColumns();

// Base URI + "api/v1/users/search?_skip=" + the offset.
std::string usersSearchTarget(const std::string &baseUri, std::uint64_t skip);

// A page parsed, its `truncated` read.
struct UsersPage {
    nlohmann::json document;
    bool truncated = false;
};

// Parses one page (within the JSON nesting limit) and reads its `truncated`. Throws OperationError for a body
// that is not JSON or lacks a boolean `truncated`.
UsersPage parseUsersPage(const std::string &body);
// Appends one row per element of the page's `users` and returns how many; throws OperationError when `users` is
// missing or no array, and nothing is appended then.
std::size_t appendUsers(const UsersPage &page, std::vector<SheetTable::Row> &rows);

// Parses one page, appends one row per element of `users` and returns its `truncated`.
// Throws OperationError for a body that is not JSON, lacks `truncated` or `users`, or holds a `truncated`
// that is not a boolean or a `users` that is not an array; nothing is appended then.
bool readUsersPage(const std::string &body, std::vector<SheetTable::Row> &rows);

// The ten cells of one element of `users`; empty text for a missing member or an element that is no object.
SheetTable::Row userRow(const nlohmann::json &user);

// A JSON value as a cell of its kind: text, boolean, number, empty for null, a list for an array
// (an object becomes its compact JSON text, and so does an array that holds an object).
CellValue cellFromJson(const nlohmann::json &value);

// "Www Mmm dd HH:MM:SS YYYY IST" of the `lastLoginAt` milliseconds in the process's local time zone, or empty
// text when the value is not a whole number over 0 (a number cut toward zero, or a string of decimal digits).
std::string lastLoginText(const nlohmann::json &lastLoginAt);

// The "Users List" table of the rows, in the order received.
SheetTable usersTable(std::vector<SheetTable::Row> rows);
