// Strict UTF-8 validation.
#pragma once

#include <string>

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string &bytes);
