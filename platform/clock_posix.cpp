// Calendar time on POSIX systems.
#include "platform/clock.h"

#include <time.h>

namespace platform {

bool localTime(std::time_t when, std::tm &local) {
    return localtime_r(&when, &local) != nullptr;
}

std::time_t utcMoment(std::tm &fields) {
    return timegm(&fields);
}

} // namespace platform
