// Spreadsheet serial dates.
#include "workbook/dateserial.h"

#include <cmath>

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long daysFromCivil(long long year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before.
    year -= month <= 2;
    // An era is 400 years, or 146097 days. Integer division rounds towards zero, so negative years
    // are shifted first to round down, which keeps yoe within 0 to 399.
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    // With months counted from March as 0, (153 * m + 2) / 5 gives the days before month m: 0, 31,
    // 61 and so on, up to 306 for January.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 era is 4 and doe 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int &year, int &month, int &day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (month <= 2));
}

} // namespace

bool dateTimeFromSerial(double serial, bool date1904, DateTime &out) {
    if (!std::isfinite(serial) || serial < 0 || serial >= 2958466.0)
        return false;
    // Rounding the whole serial, not just its fraction, lets the time carry into the day: 0.999999
    // becomes 86400 seconds, thus midnight of the next day.
    long long seconds = std::llround(serial * 86400.0);
    long long days = seconds / 86400;
    seconds %= 86400;
    long long epoch;
    if (date1904) {
        epoch = daysFromCivil(1904, 1, 1);
    } else {
        // Serial 60 is the 29 February 1900 that never was; serials before it sit one day later.
        epoch = daysFromCivil(1899, 12, 30);
        if (days < 60)
            days += 1;
    }
    // Serial 1 gives 1900-01-01, 59 and 60 both give 1900-02-28, and 61 gives 1900-03-01.
    civilFromDays(epoch + days, out.year, out.month, out.day);
    out.hour = static_cast<int>(seconds / 3600);
    out.minute = static_cast<int>(seconds / 60 % 60);
    out.second = static_cast<int>(seconds % 60);
    // Rounding up on the last day, or the later epoch of 1904, can still lead past the year 9999.
    // `out` has been overwritten by then.
    return out.year <= 9999;
}

bool serialFromDateTime(const DateTime &dt, double &serial) {
    if (dt.year > 9999 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31)
        return false;
    // 1899-12-31 is day 1 here and ends as serial 0. 1900-02-28 is day 60 and ends as 59, while
    // 1900-03-01 stays 61, so no date gets serial 60.
    long long days = daysFromCivil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day)) -
                     daysFromCivil(1899, 12, 30);
    if (days < 1)
        return false;
    // Before 1 March 1900 serials run one day behind, past the 29 February 1900 that never was.
    if (days < 61)
        days -= 1;
    serial = static_cast<double>(days) + (dt.hour * 3600.0 + dt.minute * 60.0 + dt.second) / 86400.0;
    return true;
}
