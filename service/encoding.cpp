// Percent-encoding of query values and form-encoding of the proxy password.
#include "service/encoding.h"

#include "text/hex.h"

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encode(const std::string &utf8, bool spaceAsPlus) {
    std::string out;
    // Three characters per byte is the worst case, so the appends below never reallocate.
    out.reserve(utf8.size() * 3);
    // Unsigned, so that the shift gives 0 to 15 for bytes above 127 too: 0xC3 yields 12 and 3,
    // written "%C3".
    for (unsigned char c : utf8) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (spaceAsPlus && c == ' ') {
            // A "+" in the text itself becomes "%2B", so a plain "+" in the output can only mean a
            // space.
            out += '+';
        } else {
            out += '%';
            out += text::upperHexDigit(c >> 4);
            out += text::upperHexDigit(c & 0x0F);
        }
    }
    return out;
}

} // namespace

std::string percentEncode(const std::string &utf8) {
    return encode(utf8, false);
}

std::string formEncode(const std::string &utf8) {
    return encode(utf8, true);
}
