// Hexadecimal digits.
#pragma once

namespace text {

// The value of a hexadecimal digit of either case, or -1 when the character is none.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The upper-case digit of a value from 0 to 15.
constexpr char upperHexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 0x0F];
}

} // namespace text
