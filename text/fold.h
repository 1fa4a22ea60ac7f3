// User names as the cloud may match them: e-mail addresses whose letters differ only in case.
#pragma once

#include <string>

namespace text {

// The text with its ASCII capitals made small; every other byte as it is.
inline std::string asciiFold(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace text
