// English month and weekday abbreviations, as in "05-Mar-23" and "Sun Mar  5".
#pragma once

namespace text {

// "Jan" for 0 up to "Dec" for 11 (the tm_mon of a std::tm).
constexpr const char *monthAbbreviation(int month) {
    constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return month >= 0 && month < 12 ? kMonths[month] : "???";
}

// "Sun" for 0 up to "Sat" for 6 (the tm_wday of a std::tm).
constexpr const char *weekdayAbbreviation(int weekday) {
    constexpr const char *kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return weekday >= 0 && weekday < 7 ? kWeekdays[weekday] : "???";
}

} // namespace text
