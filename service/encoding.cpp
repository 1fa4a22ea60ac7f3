// Percent-encoding of query values and form-encoding of the proxy password.
#include "service/encoding.h"

#include "text/hex.h"

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encode(const std::string &utf8, bool spaceAsPlus) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size() * 3);
    for (unsigned char c : utf8) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (spaceAsPlus && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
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

std::string formDecode(const std::string &encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < encoded.size() && text::hexDigitValue(encoded[i + 1]) >= 0 &&
                   text::hexDigitValue(encoded[i + 2]) >= 0) {
            out += static_cast<char>(text::hexDigitValue(encoded[i + 1]) * 16 + text::hexDigitValue(encoded[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}
