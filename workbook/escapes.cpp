// The "_xHHHH_" escapes of xlsx strings.
#include "workbook/escapes.h"

#include "text/hex.h"
#include "text/utf8.h"

#include <cstdio>
#include <cstring>

namespace {

// The UTF-16 unit of an escape starting at `pos`, or -1 when no escape starts there.
long escapeAt(const std::string &text, std::size_t pos) {
    if (pos + 7 > text.size() || text[pos] != '_' || text[pos + 1] != 'x' || text[pos + 6] != '_')
        return -1;
    long unit = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        int value = text::hexDigitValue(text[i]);
        if (value < 0)
            return -1;
        unit = unit * 16 + value;
    }
    return unit;
}

// Whether the byte at `pos` is written as an escape: a control character other than tab and line feed, or the
// first byte of U+FFFE or U+FFFF.
bool isEscapedAt(const std::string &text, std::size_t pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20)
        return c != '\t' && c != '\n';
    return c == 0xEF && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0xBF &&
           (static_cast<unsigned char>(text[pos + 2]) & 0xFE) == 0xBE;
}

// Whether an underscore at `pos` would start "_xHHHH_" in the written text: the closing underscore is the text's
// own, or the first character of the escape that follows.
bool startsEscapePattern(const std::string &text, std::size_t pos) {
    if (pos + 6 >= text.size() || text[pos + 1] != 'x')
        return false;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        if (text::hexDigitValue(text[i]) < 0)
            return false;
    }
    return text[pos + 6] == '_' || isEscapedAt(text, pos + 6);
}

} // namespace

std::string decodeXlsxEscapes(std::string text) {
    // Most texts hold no '_' at all, which one memchr tells.
    if (!std::memchr(text.data(), '_', text.size()) || text.find("_x") == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        long unit = escapeAt(text, pos);
        if (unit < 0) {
            out += text[pos++];
            continue;
        }
        pos += 7;
        unsigned long codePoint = static_cast<unsigned long>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            long low = escapeAt(text, pos);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                codePoint = 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                            (static_cast<unsigned long>(low) - 0xDC00);
                pos += 7;
            } else {
                codePoint = 0xFFFD;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            codePoint = 0xFFFD;
        }
        text::appendUtf8(out, static_cast<char32_t>(codePoint));
    }
    return out;
}

std::string encodeXlsxEscapes(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c < 0x20 && c != '\t' && c != '\n') {
            std::snprintf(escape, sizeof escape, "_x%04X_", c);
            out += escape;
        } else if (c == 0xEF && isEscapedAt(text, pos)) {
            std::snprintf(escape, sizeof escape, "_x%04X_", 0xFFFE | (static_cast<unsigned char>(text[pos + 2]) & 1));
            out += escape;
            pos += 2;
        } else if (c == '_' && startsEscapePattern(text, pos)) {
            out += "_x005F_";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
