// The "_xHHHH_" escapes that xlsx strings use for characters XML cannot carry.
#pragma once

#include <string>

// Replaces every "_xHHHH_" by the UTF-16 unit HHHH (pairs of surrogates joined, a lone one as U+FFFD);
// "_x005F_" gives a literal underscore, so "_x005F_x0041_" reads as "_x0041_".
std::string decodeXlsxEscapes(std::string text);

// The reverse: control characters other than tab and line feed (carriage return included), and U+FFFE/U+FFFF, become
// "_xHHHH_", and an underscore that starts a "_xHHHH_" pattern of the text itself becomes "_x005F_".
std::string encodeXlsxEscapes(const std::string &text);
