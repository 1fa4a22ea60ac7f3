// The cell formats of a workbook's styles part, as far as they tell dates from numbers.
#pragma once

#include "workbook/xlsxpackage.h"

#include <string>
#include <vector>

namespace xlsx {

// Indexes of the cell formats (cellXfs) whose number format shows a date or time of day; elapsed time (a
// duration such as [h]:mm:ss, built-in format 46 among them) stays a number. Throws WorkbookError for a part
// past the caps on cell and number formats.
std::vector<bool> readDateStyles(Package &package, const std::string &stylesPart);

} // namespace xlsx
