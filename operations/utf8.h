// Strict UTF-8 checks for response bodies before they are treated as text.
#pragma once

#include <string>
#include <string_view>

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The bytes as text; throws OperationError naming `what` when they are not valid UTF-8.
const std::string &requireUtf8(const std::string &bytes, const std::string &what);
