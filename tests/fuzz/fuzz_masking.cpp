// Fuzzes the masking of secrets. The input holds up to three secrets, each ended by a NUL byte, then the text;
// without a NUL it is all text. A searched secret must not survive in the text in any form the program knows,
// a text without one must come through unchanged, and a JSON body must show no password.
#include "service/encoding.h"
#include "service/masking.h"
#include "text/json.h"
#include "text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
        // A secret holding "*" may be completed by a neighbouring mask; every other must be gone.
        if (secret.find('*') != std::string::npos)
            continue;
        require(!contains(masked, secret));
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
