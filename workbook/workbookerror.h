// The one error type of the workbook exchange.
#pragma once

#include <stdexcept>

// Every failure of the workbook exchange: unreadable files, missing sheets or columns, failed writes.
class WorkbookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
