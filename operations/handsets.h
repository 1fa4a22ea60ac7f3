// The handset list of the devices export: its target, its parsing into rows and their order.
#pragma once

#include "workbook/sheettable.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The eight column headers of "Devices List", in order.
const std::vector<std::string> &handsetColumns();

// Devices base URI + "services/handsets?operation=list&securityToken=" + the percent-encoded token.
std::string handsetListTarget(const std::string &devicesBaseUri, const std::string &token);

// One row per `handset` element (any depth, document order), each holding for every column the text of the
// first element of that name inside the handset, or empty text when it has none. Element names match
// whatever their letter case. Throws OperationError when the parser rejects the body, when its tree would hold
// more than `maxTreeNodes` nodes other than text at once (each handset's content leaves the tree once read), or when
// the rows would hold more than `maxTextBytes` of text (handsets inside handsets each hold the text they share).
inline constexpr std::size_t kMaxHandsetTreeNodes = 1000000;
inline constexpr std::size_t kMaxHandsetTextBytes = std::size_t(256) << 20;
std::vector<SheetTable::Row> readHandsets(const std::string &body, std::size_t maxTreeNodes = kMaxHandsetTreeNodes,
                                          std::size_t maxTextBytes = kMaxHandsetTextBytes);

// The two readers readHandsets chooses from. The first takes a well-formed XML list whose rows the second would read
// alike, and is several times faster; nothing for any other body. The second is the lenient HTML parser, which reads
// every body and is the measure of the rows.
std::optional<std::vector<SheetTable::Row>> readWellFormedHandsets(const std::string &body,
                                                                   std::size_t maxTreeNodes = kMaxHandsetTreeNodes,
                                                                   std::size_t maxTextBytes = kMaxHandsetTextBytes);
std::vector<SheetTable::Row> readHandsetsLeniently(const std::string &body,
                                                   std::size_t maxTreeNodes = kMaxHandsetTreeNodes,
                                                   std::size_t maxTextBytes = kMaxHandsetTextBytes);

// Orders rows by their "Status" text by Unicode code point; rows with equal statuses keep their order.
void sortByStatus(std::vector<SheetTable::Row> &rows);

// The "Devices List" table of the rows, sorted by status.
SheetTable devicesTable(std::vector<SheetTable::Row> rows);
