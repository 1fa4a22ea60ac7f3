// UTF-8 to and from UTF-16, as the Windows bodies of the platform layer hand texts and paths to the system.
#pragma once

#include <string>

namespace platform {

// The UTF-16 form of a UTF-8 text; a byte that is not UTF-8 becomes U+FFFD.
std::wstring widen(const std::string &text);
// The UTF-8 form of a UTF-16 text.
std::string narrow(const std::wstring &text);
// The negated GetLastError code, as the platform layer's errors are on Windows.
int lastError();

} // namespace platform
