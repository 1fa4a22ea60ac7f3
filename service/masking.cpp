// Console renderings of request parts with their secrets replaced by a mask.
#include "service/masking.h"

#include <algorithm>

namespace {

void maskPasswords(nlohmann::ordered_json &value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "password")
                it.value() = kSecretMask;
            else
                maskPasswords(it.value());
        }
    } else if (value.is_array()) {
        for (auto &element : value)
            maskPasswords(element);
    }
}

} // namespace

std::string maskedJsonBody(const nlohmann::ordered_json &body) {
    nlohmann::ordered_json copy = body;
    maskPasswords(copy);
    return copy.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string maskSecrets(std::string text, const std::vector<std::string> &secrets) {
    // Longest first, so a secret that contains another is masked whole.
    std::vector<std::string> sorted;
    for (const auto &s : secrets)
        if (!s.empty())
            sorted.push_back(s);
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    for (const auto &secret : sorted) {
        std::string::size_type pos = 0;
        while ((pos = text.find(secret, pos)) != std::string::npos) {
            text.replace(pos, secret.size(), kSecretMask);
            pos += sizeof(kSecretMask) - 1;
        }
    }
    return text;
}
