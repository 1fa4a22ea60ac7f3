// Secrets kept out of console lines and error records: where the program writes them itself, and anywhere else.
#include "service/masking.h"

#include "service/encoding.h"
#include "text/hex.h"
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

// The end of the secret's occurrence at `start` as it would read inside a JSON string, where every backslash begins
// an escape; npos when there is none.
std::size_t jsonOccurrenceEnd(std::string_view text, std::size_t start, std::string_view secret) {
    std::size_t at = start;
    std::size_t matched = 0;
    while (matched < secret.size()) {
        if (at >= text.size())
            return std::string_view::npos;
        if (text[at] != '\\') {
            if (text[at] != secret[matched])
                return std::string_view::npos;
            ++at;
            ++matched;
            continue;
        }
        char32_t codePoint = 0;
        std::size_t length = 0;
        if (!readJsonEscape(text, at, codePoint, length))
            return std::string_view::npos;
        char utf8[4];
        const auto size = static_cast<std::size_t>(text::writeUtf8(utf8, codePoint) - utf8);
        if (secret.substr(matched, size) != std::string_view(utf8, size))
            return std::string_view::npos;
        at += length;
        matched += size;
    }
    return at;
}

using Span = std::pair<std::size_t, std::size_t>; // begin, end

void addOccurrences(std::string_view text, std::string_view secret, bool textHasEscapes, std::vector<Span> &spans) {
    for (auto pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret, pos + 1))
        spans.emplace_back(pos, pos + secret.size());
    if (!textHasEscapes)
        return;
    // An escaped occurrence starts at a backslash, or with raw bytes of the secret up to a backslash within it; one
    // without any backslash was found above.
    const char first = secret.front();
    auto backslash = text.find('\\');
    auto firstByte = text.find(first);
    for (;;) {
        const auto pos = std::min(backslash, firstByte);
        if (pos == std::string_view::npos)
            break;
        if (pos == backslash || (backslash != std::string_view::npos && backslash - pos < secret.size())) {
            const auto end = jsonOccurrenceEnd(text, pos, secret);
            if (end != std::string_view::npos)
                spans.emplace_back(pos, end);
        }
        if (pos == backslash)
            backslash = text.find('\\', pos + 1);
        if (pos == firstByte)
            firstByte = text.find(first, pos + 1);
    }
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

    const bool textHasEscapes = text.find('\\') != std::string_view::npos;
    std::vector<Span> spans;
    for (const auto secret : searched)
        addOccurrences(text, secret, textHasEscapes, spans);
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
    for (const auto &secret : secrets) {
        if (!isSearchedSecret(secret))
            continue;
        variants.push_back(secret);
        variants.push_back(percentEncode(secret));
        variants.push_back(formEncode(secret));
    }
    return variants;
}
