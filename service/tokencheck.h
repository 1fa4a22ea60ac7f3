// The token check: the service's own phrases for a rejected or an expired security token.
#pragma once

#include <string>

enum class TokenProblem { None, Rejected, Expired };

// What a response text says about the token, by the service's own phrases (case-sensitive, first match wins).
TokenProblem tokenProblem(const std::string &responseText);

// The dialog text for a token problem; empty for None.
std::string tokenProblemMessage(TokenProblem problem);
