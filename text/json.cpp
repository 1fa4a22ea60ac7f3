// JSON from outside parsed with a nesting limit.
#include "text/json.h"

#include <string>

namespace text {

// Scans the raw text for nesting before nlohmann's parser sees it, so that a text past the limit
// is refused without a document being built. Both parse functions go through one template that
// checks first and parses second. The scan only counts brackets; whether the text is JSON is left
// to the parser.
std::size_t jsonDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket at depth 0 is ignored, as the unsigned depth would wrap.
            --depth;
        }
    }
    return deepest;
}

void checkJsonDepth(std::string_view text) {
    if (jsonDepth(text) > kMaxJsonDepth)
        throw JsonTooDeep("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

namespace {

template <typename Json> Json parseBounded(std::string_view text) {
    checkJsonDepth(text);
    return Json::parse(text.begin(), text.end());
}

} // namespace

nlohmann::json parseJson(std::string_view text) {
    return parseBounded<nlohmann::json>(text);
}

nlohmann::ordered_json parseOrderedJson(std::string_view text) {
    return parseBounded<nlohmann::ordered_json>(text);
}

} // namespace text
