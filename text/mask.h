// What stands in any line for a secret.
#pragma once

namespace text {

inline constexpr const char kSecretMask[] = "********";

} // namespace text
