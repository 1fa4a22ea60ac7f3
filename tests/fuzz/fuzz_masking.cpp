// Fuzzes the masking of secrets. The input holds up to three secrets, each ended by a NUL byte, then the text;
// without a NUL it is all text. A searched secret must not survive in the text in any form the program knows (as
// typed, upper case, percent-encoded in either case, twice or from ISO 8859-1, form- and URI-component-encoded,
// HTML-escaped, JSON-escaped, the start of its base64),
// a text without one must come through unchanged, and a JSON body must show no password.
#include "service/encoding.h"
#include "service/masking.h"
#include "text/json.h"
#include "text/utf8.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool contains(const std::string &text, const std::string &part) {
    return !part.empty() && text.find(part) != std::string::npos;
}

// The forms of the secret inside a JSON string, as nlohmann writes them with and without ASCII escapes.
std::vector<std::string> jsonForms(const std::string &secret) {
    std::vector<std::string> forms;
    if (!text::isValidUtf8(secret))
        return forms;
    for (const bool ascii : {false, true}) {
        const std::string quoted = nlohmann::json(secret).dump(-1, ' ', ascii);
        forms.push_back(quoted.substr(1, quoted.size() - 2));
    }
    return forms;
}

std::string lowerHex(std::string encoded) {
    for (std::size_t i = 0; i + 2 < encoded.size(); ++i)
        if (encoded[i] == '%')
            for (std::size_t j = i + 1; j <= i + 2; ++j)
                encoded[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[j])));
    return encoded;
}

// JavaScript's encodeURIComponent: A-Z a-z 0-9 - _ . ! ~ * ' ( ) stay as they are.
std::string uriComponent(const std::string &secret) {
    std::string out;
    for (const unsigned char c : secret) {
        if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string htmlEscaped(const std::string &secret, bool numeric) {
    std::string out;
    for (const char c : secret) {
        const char *named = c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : nullptr;
        if (numeric && named)
            out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
        else if (named)
            out += named;
        else
            out += c;
    }
    return out;
}

std::string upperAscii(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The base64 characters that only the secret decides, when it starts a base64 text.
std::string base64Start(const std::string &secret) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t c = 0; 6 * c + 6 <= 8 * secret.size(); ++c) {
        unsigned value = 0;
        for (std::size_t bit = 6 * c; bit < 6 * c + 6; ++bit)
            value = value << 1 | ((static_cast<unsigned char>(secret[bit / 8]) >> (7 - bit % 8)) & 1u);
        out += alphabet[value];
    }
    return out;
}

// The secret as ISO 8859-1 bytes, percent-encoded, when all its characters fit; else empty.
std::string latin1Percent(const std::string &secret) {
    std::string latin1;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const auto byte = static_cast<unsigned char>(secret[i]);
        if (byte < 0x80)
            latin1 += static_cast<char>(byte);
        else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < secret.size() &&
                 (static_cast<unsigned char>(secret[i + 1]) & 0xC0) == 0x80)
            latin1 += static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(secret[++i]) & 0x3F));
        else
            return {};
    }
    return percentEncode(latin1);
}

void checkPasswordsMasked(const nlohmann::ordered_json &value) {
    std::vector<const nlohmann::ordered_json *> pending{&value};
    while (!pending.empty()) {
        const nlohmann::ordered_json &item = *pending.back();
        pending.pop_back();
        if (item.is_object()) {
            for (auto it = item.begin(); it != item.end(); ++it) {
                require(it.key() != "password" || it.value() == kSecretMask);
                pending.push_back(&it.value());
            }
        } else if (item.is_array()) {
            for (const auto &element : item)
                pending.push_back(&element);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> secrets;
    for (std::size_t end; secrets.size() < 3 && (end = input.find('\0')) != std::string_view::npos;) {
        secrets.emplace_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    const std::string text(input);

    const std::string masked = maskSecrets(text, secretVariants(secrets));
    bool anySearched = false;
    for (const auto &secret : secrets) {
        if (!isSearchedSecret(secret)) {
            require(secretVariants({secret}).empty());
            continue;
        }
        anySearched = true;
        require(!contains(masked, percentEncode(secret)));
        require(!contains(masked, formEncode(secret)));
        require(!contains(masked, lowerHex(percentEncode(secret))));
        require(!contains(masked, percentEncode(percentEncode(secret))));
        require(!contains(masked, latin1Percent(secret)));
        // A secret holding "*" may be completed by a neighbouring mask; every other must be gone.
        if (secret.find('*') != std::string::npos)
            continue;
        require(!contains(masked, secret));
        require(!contains(masked, upperAscii(secret)));
        require(!contains(masked, uriComponent(secret)));
        require(!contains(masked, htmlEscaped(secret, false)));
        require(!contains(masked, htmlEscaped(secret, true)));
        const std::string base64 = base64Start(secret);
        require(base64.size() < 4 || !contains(masked, base64));
        for (const auto &form : jsonForms(secret))
            require(!contains(masked, form));
    }
    if (!anySearched)
        require(masked == text);

    (void)maskedTarget(text);

    try {
        const nlohmann::ordered_json body = text::parseOrderedJson(text);
        checkPasswordsMasked(text::parseOrderedJson(maskedJsonBody(body)));
    } catch (const nlohmann::json::exception &) { // not JSON, or a number out of range
    } catch (const text::JsonTooDeep &) {
    }
    return 0;
}
