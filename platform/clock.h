// Calendar time as the C library converts it, in the thread-safe forms each system has.
#pragma once

#include <ctime>

namespace platform {

// The local time of the moment; false when the system cannot convert it.
bool localTime(std::time_t when, std::tm &local);
// The moment that the fields name in UTC (what timegm gives); -1 when they name none.
std::time_t utcMoment(std::tm &fields);

} // namespace platform
