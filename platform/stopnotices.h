// What the stop signals' handlers say, the same on every system (written from a signal handler: plain arrays).
#pragma once

namespace platform {

inline constexpr char kFirstStopNotice[] =
    "\ntessaron: stopping after the requests under way (at most 10 s more; again to stop at once)\n";
inline constexpr char kSecondStopNotice[] =
    "\ntessaron: stopping at once; the requests under way are given up and the log is written (again to end "
    "without it)\n";

} // namespace platform
