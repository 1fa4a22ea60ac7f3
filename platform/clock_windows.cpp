// Calendar time on Windows (the C runtime's _s and _mk forms).
#include "platform/clock.h"

#include <time.h>

namespace platform {

bool localTime(std::time_t when, std::tm &local) {
    return localtime_s(&local, &when) == 0;
}

std::time_t utcMoment(std::tm &fields) {
    return _mkgmtime(&fields);
}

} // namespace platform
