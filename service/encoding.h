// Percent-encoding of query values and form-encoding of the proxy password.
#pragma once

#include <string>

// Every byte of the UTF-8 text except the RFC 3986 unreserved characters (letters, digits, "-", ".", "_", "~")
// becomes "%" and two upper-case hexadecimal digits.
std::string percentEncode(const std::string &utf8);

// The same, except that a space becomes "+".
std::string formEncode(const std::string &utf8);
