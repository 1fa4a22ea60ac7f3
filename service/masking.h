// Secrets kept out of console lines and error records: where the program writes them itself, and anywhere else.
#pragma once

#include "text/mask.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

using text::kSecretMask;

// A secret is searched for in free text only when it holds at least this many characters that are not white
// space: a blank or one-letter secret would turn ordinary text into masks. Where the program writes a secret
// itself (the authorization header, the devices query, the proxy URL, a body's password) it is masked whatever
// its length.
inline constexpr std::size_t kMinSearchedSecretLength = 4;

// True when the secret is long enough for the search in free text.
bool isSearchedSecret(std::string_view secret);

// The JSON body as sent, but with the value of every member named "password" (at any depth) masked.
std::string maskedJsonBody(const nlohmann::ordered_json &body);

// The text of every member named "password" in the body, at any depth.
std::vector<std::string> bodyPasswords(const nlohmann::ordered_json &body);

// The target with the value of its "securityToken" query member masked, whatever its length.
std::string maskedTarget(const std::string &target);

// Every occurrence in the text of each searched secret masked, in any mix of these forms of its characters: as given,
// JSON-escaped ("\"", "\\", "\/", "\n", "\u00e9" or
// "\ud83d\ude00"), percent-encoded once or twice with hexadecimal digits of either case (so also in the
// encodeURIComponent style and form-encoded, "+" for a blank), and as HTML character references ("&lt;", "&amp;",
// "&#60;", "&#x3C;"). Overlapping occurrences become one mask.
std::string maskSecrets(std::string_view text, const std::vector<std::string> &secrets);

// Every form in which the searched secrets among the given ones could show up in a line, for maskSecrets: as typed,
// composed (NFC) and decomposed (NFD), and of each of these: in ISO 8859-1 (which percent-encoded gives "%E9" for
// "\u00e9"), in upper case and in lower case (ASCII letters only, and ASCII and Latin-1 letters), and the base64
// characters that only the secret decides (standard and URL-safe alphabet, at each of the three places a secret can
// start within a base64 text). maskSecrets reads the encoded forms of each itself. Other mixes of letter case are
// not searched for.
std::vector<std::string> secretVariants(const std::vector<std::string> &secrets);
