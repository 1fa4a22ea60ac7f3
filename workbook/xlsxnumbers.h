// Numbers in the attributes and values of package parts: surrounding XML blanks allowed, nothing else.
#pragma once

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

namespace xlsx {

template <typename Integer> bool parseInteger(std::string_view text, Integer &value) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

enum class NumberRead { Done, Malformed, OutOfRange };

// The power of ten of a number's first significant digit, from its text as from_chars took it whole: 0 for 1 to 9.99,
// -1 for 0.1; large exponents are held at +-100,000, far beyond what a double reaches.
inline long long decimalMagnitude(std::string_view text) {
    const std::size_t exponentAt = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, exponentAt);
    long long exponent = 0;
    if (exponentAt != std::string_view::npos) {
        std::string_view digits = text.substr(exponentAt + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
            digits.remove_prefix(1);
        for (char c : digits)
            exponent = exponent < 100000 ? exponent * 10 + (c - '0') : exponent;
        exponent = negative ? -exponent : exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos)
        return 0;
    const long long position =
        first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    return position + exponent;
}

// Reads a number of a cell: surrounding XML blanks and a leading '+' allowed. A number too close to zero for a double
// reads as zero, as spreadsheet programs take it; one too large for a double is OutOfRange.
inline NumberRead readDouble(std::string_view text, double &value) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return NumberRead::Malformed;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ptr != text.data() + text.size())
        return NumberRead::Malformed;
    if (result.ec == std::errc::result_out_of_range) {
        const bool negative = text.front() == '-';
        if (decimalMagnitude(negative ? text.substr(1) : text) > 0)
            return NumberRead::OutOfRange;
        value = negative ? -0.0 : 0.0;
        return NumberRead::Done;
    }
    return result.ec == std::errc() ? NumberRead::Done : NumberRead::Malformed;
}

} // namespace xlsx
