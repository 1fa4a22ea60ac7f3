// Spreadsheet serial dates: days since the epoch of the 1900 or 1904 date system, the time as a fraction.
#pragma once

#include "workbook/cellvalue.h"

// Converts a serial to a date-time, rounded to the second; false for serials that are negative, not finite or
// past 9999-12-31.
bool dateTimeFromSerial(double serial, bool date1904, DateTime &out);

// The serial of a date-time in the 1900 date system; false before 1899-12-31 (serial 0) or after 9999-12-31.
bool serialFromDateTime(const DateTime &dateTime, double &serial);
