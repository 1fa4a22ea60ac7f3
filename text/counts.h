// Counts as the messages write them: "3 rows", "1 row", "12,400".
#pragma once

#include <cstddef>
#include <string>

namespace text {

// "1 row", "3 rows".
inline std::string plural(std::size_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// 12400 as "12,400".
inline std::string groupedNumber(std::size_t count) {
    std::string digits = std::to_string(count);
    for (std::size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

} // namespace text
