// The outcome of every row as plain text, for when the log workbook itself cannot be written.
#pragma once

#include "workbook/sheettable.h"

#include <string>

// The log table as CSV (RFC 4180): the header, then one line per row, every field quoted, an empty cell an empty
// field. A text cell that a spreadsheet program would take for a formula (it begins with =, +, -, @, a tab or a
// carriage return) gets a leading apostrophe, so that opening the record runs nothing a server wrote.
std::string logRecordText(const SheetTable &log);

// Writes logRecordText(log) to a new file beside the log workbook: its name with ".csv" for ".xlsx" ("Create User
// Log.csv"), or with " (2)", " (3)", ... before ".csv" while such a file is there already, so that no earlier record
// is replaced. Returns the path written; throws OperationError, naming the path and why, when it cannot be written
// whole (the partial file is then removed).
std::string writeLogRecord(const SheetTable &log, const std::string &logPath);
