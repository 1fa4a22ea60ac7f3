// Response bodies as text: they must be valid UTF-8 before anything reads them.
#pragma once

#include <string>

// The bytes as text; throws OperationError naming `what` when they are not valid UTF-8.
const std::string &requireUtf8(const std::string &bytes, const std::string &what);
