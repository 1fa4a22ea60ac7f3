// Unicode normalisation and case folding of UTF-8 text, for names and secrets that may come back in another form.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The text in Normalization Form C (composed: "é" as one character) or D (decomposed: "e" and a combining acute).
// Text that is not valid UTF-8 is given back as it is.
std::string toNfc(std::string_view utf8);
std::string toNfd(std::string_view utf8);

// One key for every spelling of a name that differs only in letter case or in how its characters are composed:
// Unicode's full case folding of the canonical decomposition, composed again. "JÖRG", "jörg" with a composed or a
// decomposed "ö", "STRASSE" and "straße" give two keys, "jörg" and "strasse". Text that is not valid UTF-8 has only
// its ASCII letters folded.
std::string caselessKey(std::string_view utf8);

} // namespace text
