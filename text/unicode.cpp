// Unicode normalisation and case folding of UTF-8 text, for names and secrets that may come back in another form.
#include "text/unicode.h"

#include "platform/unicode.h"
#include "text/fold.h"

namespace text {

std::string toNfc(std::string_view utf8) {
    return platform::normalized(utf8, true).value_or(std::string(utf8));
}

std::string toNfd(std::string_view utf8) {
    return platform::normalized(utf8, false).value_or(std::string(utf8));
}

std::string caselessKey(std::string_view utf8) {
    if (std::optional<std::string> key = platform::caselessForm(utf8))
        return *key;
    return asciiFold(std::string(utf8));
}

} // namespace text
