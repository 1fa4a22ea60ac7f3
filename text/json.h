// JSON from outside (response bodies, cells) parsed with a nesting limit, so that no walk of it can overflow the stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace text {

inline constexpr std::size_t kMaxJsonDepth = 512;

// Thrown when a text nests arrays and objects deeper than the limit.
class JsonTooDeep : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The deepest nesting of arrays and objects in the text (strings skipped); stops counting past `limit`.
std::size_t jsonDepth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses the text; throws JsonTooDeep past the depth limit, and nlohmann's json::exception (parse_error, or
// out_of_range for a number too large) when it is no JSON it can hold.
nlohmann::json parseJson(std::string_view text);
// Throws JsonTooDeep when the text nests deeper than the limit.
void checkJsonDepth(std::string_view text);
// Hands the text's events to `sax` as parseJson reads them, within the same limit; parse errors reach
// sax.parse_error, which may throw them.
template <typename Sax> bool scanJson(std::string_view text, Sax &sax) {
    checkJsonDepth(text);
    return nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
}
nlohmann::ordered_json parseOrderedJson(std::string_view text);

} // namespace text
