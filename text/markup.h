// Escaping text for XML and HTML content and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The text with &, <, > and " replaced by their entities.
std::string escapeMarkup(std::string_view text);

} // namespace text
