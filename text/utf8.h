// UTF-8: strict validation, encoding of code points and lenient decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);
// The offset of the first byte that does not start a well-formed sequence, or npos when all are well-formed.
std::size_t firstInvalidUtf8(std::string_view bytes);
// Appends the UTF-8 form of the code point (at most U+10FFFF; callers pass no surrogates).
void appendUtf8(std::string &out, char32_t codePoint);
// Writes the UTF-8 form of the code point at `out` (room for 4 bytes) and returns the end.
char *writeUtf8(char *out, char32_t codePoint);
// The bytes with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string toValidUtf8(std::string_view bytes);
// The text's first `limit` characters (code points, counted by their lead bytes): never part of a character.
std::string firstCharacters(const std::string &text, std::size_t limit);

// Checks bytes that come in pieces as isValidUtf8 checks them whole: a character may be split between pieces.
class Utf8Check {
public:
    void add(std::string_view piece);
    // Every piece so far, taken together, is well-formed and ends with a whole character.
    bool valid() const { return m_valid && m_pendingSize == 0; }

private:
    bool m_valid = true;
    char m_pending[4] = {}; // the start of a character the last piece cut off
    std::size_t m_pendingSize = 0;
};

} // namespace text
