// Unicode normalisation and case folding as the system's own library does them: ICU on Linux, the Windows API there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The UTF-8 text in Normalization Form C (composed) or D (decomposed); nothing when it is not valid UTF-8.
std::optional<std::string> normalized(std::string_view utf8, bool composed);

// Unicode's full case folding of the canonical decomposition, composed again (canonical caseless matching);
// nothing when the text is not valid UTF-8.
std::optional<std::string> caselessForm(std::string_view utf8);

} // namespace platform
