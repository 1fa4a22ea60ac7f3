// Secrets kept out of console lines and error records: where the program writes them itself, and anywhere else.
#include "service/masking.h"

#include "service/encoding.h"
#include "text/hex.h"
#include "text/unicode.h"
#include "text/utf8.h"

#include <algorithm>
#include <utility>

namespace {

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value of four hexadecimal digits at `pos`, or -1.
long hex4(std::string_view text, std::size_t pos) {
    if (pos + 4 > text.size())
        return -1;
    long value = 0;
    for (std::size_t i = pos; i < pos + 4; ++i) {
        const int digit = text::hexDigitValue(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Reads the JSON escape that begins with the backslash at `pos`: its code point and its length in the text.
bool readJsonEscape(std::string_view text, std::size_t pos, char32_t &codePoint, std::size_t &length) {
    if (pos + 1 >= text.size())
        return false;
    length = 2;
    switch (text[pos + 1]) {
    case '"':
    case '\\':
    case '/':
        codePoint = static_cast<unsigned char>(text[pos + 1]);
        return true;
    case 'b':
        codePoint = '\b';
        return true;
    case 'f':
        codePoint = '\f';
        return true;
    case 'n':
        codePoint = '\n';
        return true;
    case 'r':
        codePoint = '\r';
        return true;
    case 't':
        codePoint = '\t';
        return true;
    case 'u':
        break;
    default:
        return false;
    }
    const long unit = hex4(text, pos + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
        return false;
    if (unit < 0xD800 || unit > 0xDBFF) {
        codePoint = static_cast<char32_t>(unit);
        length = 6;
        return true;
    }
    // A high surrogate counts only with the low one behind it.
    if (pos + 8 > text.size() || text[pos + 6] != '\\' || text[pos + 7] != 'u')
        return false;
    const long low = hex4(text, pos + 8);
    if (low < 0xDC00 || low > 0xDFFF)
        return false;
    codePoint = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
    length = 12;
    return true;
}

// One reading of the text at a position: the bytes it stands for and how many characters of the text it takes.
struct Unit {
    char bytes[4];
    std::size_t size = 0;
    std::size_t length = 0;
};

Unit unitOf(char32_t codePoint, std::size_t length) {
    Unit unit;
    unit.size = static_cast<std::size_t>(text::writeUtf8(unit.bytes, codePoint) - unit.bytes);
    unit.length = length;
    return unit;
}

Unit unitOfByte(char byte, std::size_t length) {
    Unit unit;
    unit.bytes[0] = byte;
    unit.size = 1;
    unit.length = length;
    return unit;
}

// The byte of "%HH" (hexadecimal digits of either case) at `pos`, or -1.
int percentByte(std::string_view text, std::size_t pos) {
    if (pos + 3 > text.size() || text[pos] != '%')
        return -1;
    const int high = text::hexDigitValue(text[pos + 1]);
    const int low = text::hexDigitValue(text[pos + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The HTML character reference at `pos` ("&lt;", "&#60;", "&#x3C;"): its code point and length.
bool readHtmlReference(std::string_view text, std::size_t pos, char32_t &codePoint, std::size_t &length) {
    const auto semicolon = text.find(';', pos + 1);
    if (semicolon == std::string_view::npos || semicolon - pos > 10)
        return false;
    const std::string_view name = text.substr(pos + 1, semicolon - pos - 1);
    length = semicolon - pos + 1;
    static const std::pair<std::string_view, char32_t> named[] = {{"lt", '<'},   {"gt", '>'},    {"amp", '&'},
                                                                  {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
    for (const auto &[entity, value] : named) {
        if (name == entity) {
            codePoint = value;
            return true;
        }
    }
    if (name.size() < 2 || name[0] != '#')
        return false;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty())
        return false;
    char32_t value = 0;
    for (const char c : digits) {
        const int digit = hex ? text::hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0)
            return false;
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    codePoint = value;
    return true;
}

// Every reading of the text at `pos` besides the character itself: a JSON escape, percent-encoding (once or twice,
// hexadecimal digits of either case), "+" for a blank, an HTML character reference. Writes at most two units and
// returns how many it wrote.
std::size_t decodedUnits(std::string_view text, std::size_t pos, Unit *units) {
    std::size_t count = 0;
    char32_t codePoint = 0;
    std::size_t length = 0;
    switch (text[pos]) {
    case '\\':
        if (readJsonEscape(text, pos, codePoint, length))
            units[count++] = unitOf(codePoint, length);
        break;
    case '%': {
        const int byte = percentByte(text, pos);
        if (byte >= 0)
            units[count++] = unitOfByte(static_cast<char>(byte), 3);
        // "%25" and two digits: a byte percent-encoded twice.
        if (byte == '%' && pos + 5 <= text.size()) {
            const int high = text::hexDigitValue(text[pos + 3]);
            const int low = text::hexDigitValue(text[pos + 4]);
            if (high >= 0 && low >= 0)
                units[count++] = unitOfByte(static_cast<char>(high * 16 + low), 5);
        }
        break;
    }
    case '+':
        units[count++] = unitOfByte(' ', 1);
        break;
    case '&':
        if (readHtmlReference(text, pos, codePoint, length))
            units[count++] = unitOf(codePoint, length);
        break;
    default:
        break;
    }
    return count;
}

bool sameBytes(const char *a, std::string_view b) {
    return std::string_view(a, b.size()) == b;
}

// The readings at `at` that fit the secret's bytes from `matched` on; returns how many (at most three).
std::size_t fittingUnits(std::string_view text, std::size_t at, std::string_view secret, std::size_t matched,
                         Unit *fitting) {
    Unit units[3];
    units[0] = unitOfByte(text[at], 1);
    const std::size_t count = 1 + decodedUnits(text, at, units + 1);
    std::size_t fits = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Unit &unit = units[i];
        if (unit.size <= secret.size() - matched && sameBytes(unit.bytes, secret.substr(matched, unit.size)))
            fitting[fits++] = unit;
    }
    return fits;
}

// From a place where a character could be read in two ways that both fit: every way followed, each state once.
std::size_t branchingEnd(std::string_view text, std::size_t start, std::string_view secret, std::size_t matched) {
    std::vector<std::pair<std::size_t, std::size_t>> pending{{start, matched}};
    std::vector<std::pair<std::size_t, std::size_t>> seen = pending;
    std::size_t end = std::string_view::npos;
    while (!pending.empty()) {
        const auto [at, done] = pending.back();
        pending.pop_back();
        if (done == secret.size()) {
            if (end == std::string_view::npos || at > end)
                end = at;
            continue;
        }
        if (at >= text.size())
            continue;
        Unit fitting[3];
        const std::size_t fits = fittingUnits(text, at, secret, done, fitting);
        for (std::size_t i = 0; i < fits; ++i) {
            const std::pair<std::size_t, std::size_t> next{at + fitting[i].length, done + fitting[i].size};
            if (std::find(seen.begin(), seen.end(), next) != seen.end())
                continue;
            seen.push_back(next);
            pending.push_back(next);
        }
    }
    return end;
}

// The end of an occurrence of the secret at `start`, in any mix of the forms that decodedUnits reads and in any
// letter case of its ASCII letters; npos when there is none.
std::size_t occurrenceEnd(std::string_view text, std::size_t start, std::string_view secret) {
    std::size_t at = start;
    std::size_t matched = 0;
    while (matched < secret.size()) {
        if (at >= text.size())
            return std::string_view::npos;
        Unit fitting[3];
        const std::size_t fits = fittingUnits(text, at, secret, matched, fitting);
        if (fits == 0)
            return std::string_view::npos;
        if (fits > 1)
            return branchingEnd(text, at, secret, matched);
        at += fitting[0].length;
        matched += fitting[0].size;
    }
    return at;
}

using Span = std::pair<std::size_t, std::size_t>; // begin, end

bool beginsEncoding(char c) {
    return c == '\\' || c == '%' || c == '&' || c == '+';
}

// Every occurrence of the secret. One begins either at a character that begins an encoding (`encodings`, their
// places in the text), or with the secret's first byte as it is; then its second byte follows as it is, or an
// encoding does.
void addOccurrences(std::string_view text, const std::vector<std::size_t> &encodings, std::string_view secret,
                    std::vector<Span> &spans) {
    const auto tryAt = [&](std::size_t pos) {
        const auto end = occurrenceEnd(text, pos, secret);
        if (end != std::string_view::npos)
            spans.emplace_back(pos, end);
    };
    const char first = secret.front();
    if (secret.size() >= 2) {
        const char prefix[2] = {first, secret[1]};
        const std::string_view literalStart(prefix, 2);
        for (auto pos = text.find(literalStart); pos != std::string_view::npos; pos = text.find(literalStart, pos + 1))
            tryAt(pos);
    }
    for (const std::size_t pos : encodings) {
        tryAt(pos);
        if (pos > 0 && text[pos - 1] == first && (secret.size() < 2 || secret[1] != text[pos]))
            tryAt(pos - 1);
    }
}

// Base64 of a secret inside a longer base64 text depends on where the secret starts within a group of three
// bytes. For each of the three starts, the characters that only the secret's bits decide, in the standard and the
// URL-safe alphabet.
std::vector<std::string> base64Cores(std::string_view secret) {
    static const char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string> cores;
    for (std::size_t offset = 0; offset < 3; ++offset) {
        std::string bytes(offset, '\0');
        bytes.append(secret);
        const std::size_t firstBit = 8 * offset;
        const std::size_t endBit = 8 * bytes.size();
        std::string core;
        for (std::size_t c = 0; 6 * c + 6 <= endBit; ++c) {
            if (6 * c < firstBit)
                continue;
            unsigned value = 0;
            for (std::size_t bit = 6 * c; bit < 6 * c + 6; ++bit)
                value = value << 1 | ((static_cast<unsigned char>(bytes[bit / 8]) >> (7 - bit % 8)) & 1u);
            core += standard[value];
        }
        if (core.size() < kMinSearchedSecretLength)
            continue;
        cores.push_back(core);
        std::string urlSafe = core;
        std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
        std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
        if (urlSafe != core)
            cores.push_back(urlSafe);
    }
    return cores;
}

// The secret in ISO 8859-1, when it is UTF-8 text of characters up to U+00FF with one beyond ASCII; else empty.
std::string latin1Form(std::string_view secret) {
    std::string latin1;
    bool beyondAscii = false;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const auto byte = static_cast<unsigned char>(secret[i]);
        if (byte < 0x80) {
            latin1 += static_cast<char>(byte);
        } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < secret.size() &&
                   (static_cast<unsigned char>(secret[i + 1]) & 0xC0) == 0x80) {
            latin1 += static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(secret[i + 1]) & 0x3F));
            beyondAscii = true;
            ++i;
        } else {
            return {};
        }
    }
    return beyondAscii ? latin1 : std::string();
}

// The secret with its ASCII letters in upper case, and with `latin1Letters` those of the Latin-1 range beyond ASCII
// too (a server may upper-case only the one or both); empty when that changes nothing.
std::string upperCaseForm(std::string_view secret, bool latin1Letters) {
    std::string form(secret);
    bool changed = false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const auto byte = static_cast<unsigned char>(form[i]);
        if (byte >= 'a' && byte <= 'z') {
            form[i] = static_cast<char>(byte - 'a' + 'A');
            changed = true;
        } else if (latin1Letters && byte == 0xC3 && i + 1 < form.size()) {
            const auto next = static_cast<unsigned char>(form[i + 1]);
            // U+00E0..U+00FE without the division sign.
            if (next >= 0xA0 && next <= 0xBE && next != 0xB7) {
                form[i + 1] = static_cast<char>(next - 0x20);
                changed = true;
            }
            ++i;
        }
    }
    return changed ? form : std::string();
}

// The secret with its ASCII letters in lower case, and with `latin1Letters` those of the Latin-1 range beyond ASCII
// too; empty when that changes nothing.
std::string lowerCaseForm(std::string_view secret, bool latin1Letters) {
    std::string form(secret);
    bool changed = false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const auto byte = static_cast<unsigned char>(form[i]);
        if (byte >= 'A' && byte <= 'Z') {
            form[i] = static_cast<char>(byte - 'A' + 'a');
            changed = true;
        } else if (latin1Letters && byte == 0xC3 && i + 1 < form.size()) {
            const auto next = static_cast<unsigned char>(form[i + 1]);
            // U+00C0..U+00DE without the multiplication sign.
            if (next >= 0x80 && next <= 0x9E && next != 0x97) {
                form[i + 1] = static_cast<char>(next + 0x20);
                changed = true;
            }
            ++i;
        }
    }
    return changed ? form : std::string();
}

// Calls `visit` with the value of every member named "password", at any depth, with a stack of its own: a body's
// depth never reaches the call stack.
template <typename Json, typename Visit> void visitPasswords(Json &body, Visit &&visit) {
    std::vector<Json *> pending{&body};
    while (!pending.empty()) {
        Json &value = *pending.back();
        pending.pop_back();
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it.key() == "password")
                    visit(it.value());
                else
                    pending.push_back(&it.value());
            }
        } else if (value.is_array()) {
            for (auto &element : value)
                pending.push_back(&element);
        }
    }
}

} // namespace

bool isSearchedSecret(std::string_view secret) {
    std::size_t characters = 0;
    for (const unsigned char c : secret) {
        const bool continuation = (c & 0xC0) == 0x80;
        if (!continuation && !isAsciiSpace(c) && ++characters >= kMinSearchedSecretLength)
            return true;
    }
    return false;
}

std::string maskedJsonBody(const nlohmann::ordered_json &body) {
    nlohmann::ordered_json copy = body;
    visitPasswords(copy, [](nlohmann::ordered_json &password) { password = kSecretMask; });
    return copy.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> bodyPasswords(const nlohmann::ordered_json &body) {
    std::vector<std::string> found;
    visitPasswords(body, [&found](const nlohmann::ordered_json &password) {
        if (password.is_string())
            found.push_back(password.get<std::string>());
    });
    return found;
}

std::string maskedTarget(const std::string &target) {
    const auto query = target.find('?');
    if (query == std::string::npos)
        return target;
    const auto fragment = target.find('#', query);
    const auto queryEnd = fragment == std::string::npos ? target.size() : fragment;
    std::string masked = target.substr(0, query + 1);
    std::size_t start = query + 1;
    for (;;) {
        const auto end = std::min(target.find('&', start), queryEnd);
        const std::string member = target.substr(start, end - start);
        const auto eq = member.find('=');
        if (eq != std::string::npos && member.compare(0, eq, "securityToken") == 0 && eq + 1 < member.size())
            masked += member.substr(0, eq + 1) + kSecretMask;
        else
            masked += member;
        if (end >= queryEnd)
            break;
        masked += '&';
        start = end + 1;
    }
    return masked + target.substr(queryEnd);
}

std::string maskSecrets(std::string_view text, const std::vector<std::string> &secrets) {
    std::vector<std::string_view> searched;
    for (const auto &secret : secrets)
        if (isSearchedSecret(secret))
            searched.emplace_back(secret);
    std::sort(searched.begin(), searched.end());
    searched.erase(std::unique(searched.begin(), searched.end()), searched.end());

    if (searched.empty())
        return std::string(text);

    std::vector<std::size_t> encodings;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (beginsEncoding(text[i]))
            encodings.push_back(i);
    std::vector<Span> spans;
    for (const auto secret : searched)
        addOccurrences(text, encodings, secret, spans);
    if (spans.empty())
        return std::string(text);

    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
        std::size_t end = spans[i].second;
        std::size_t next = i + 1;
        while (next < spans.size() && spans[next].first < end)
            end = std::max(end, spans[next++].second);
        out.append(text, copied, spans[i].first - copied);
        out += kSecretMask;
        copied = end;
        i = next;
    }
    out.append(text, copied);
    return out;
}

std::vector<std::string> secretVariants(const std::vector<std::string> &secrets) {
    std::vector<std::string> variants;
    const auto add = [&variants](std::string form) {
        if (!form.empty() && std::find(variants.begin(), variants.end(), form) == variants.end())
            variants.push_back(std::move(form));
    };
    for (const auto &secret : secrets) {
        if (!isSearchedSecret(secret))
            continue;
        // A server may echo an accented secret composed or decomposed, whichever way it was typed.
        for (const std::string &spelling : {secret, text::toNfc(secret), text::toNfd(secret)}) {
            add(spelling);
            add(latin1Form(spelling));
            for (const bool latin1Letters : {false, true}) {
                add(upperCaseForm(spelling, latin1Letters));
                add(lowerCaseForm(spelling, latin1Letters));
            }
            for (std::string &core : base64Cores(spelling))
                add(std::move(core));
        }
    }
    return variants;
}
