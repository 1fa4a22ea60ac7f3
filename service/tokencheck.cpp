// The token check: the service's own phrases for a rejected or an expired security token.
#include "service/tokencheck.h"

TokenProblem tokenProblem(const std::string &responseText) {
    const auto contains = [&](const char *phrase) { return responseText.find(phrase) != std::string::npos; };
    if (contains("Invalid refresh token") || contains("bad credentials"))
        return TokenProblem::Rejected;
    if (contains("Offline user session not found"))
        return TokenProblem::Expired;
    return TokenProblem::None;
}

std::string tokenProblemMessage(TokenProblem problem) {
    switch (problem) {
    case TokenProblem::Rejected:
        return "Wrong Security Token. Please try with new SecurityToken";
    case TokenProblem::Expired:
        return "Your SecurityToken is expired. Please Regenerate and try again";
    case TokenProblem::None:
        break;
    }
    return {};
}
