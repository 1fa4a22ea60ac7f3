// The token check: the service's own phrases for a rejected or an expired security token.
#include "service/tokencheck.h"

#include <iterator>

namespace {

// The service's phrases: the first two say the token was refused, the third that it expired.
constexpr std::string_view kPhrases[] = {"Invalid refresh token", "bad credentials", "Offline user session not found"};
constexpr std::size_t kLongestPhrase = 30;

} // namespace

void TokenScan::add(std::string_view piece) {
    // A phrase split between pieces is found where the end of the text before meets the start of this piece.
    const std::string seam = m_tail + std::string(piece.substr(0, kLongestPhrase - 1));
    for (std::size_t i = 0; i < std::size(kPhrases); ++i)
        m_found[i] = m_found[i] || seam.find(kPhrases[i]) != std::string::npos ||
                     piece.find(kPhrases[i]) != std::string_view::npos;
    m_tail = seam.size() < kLongestPhrase ? seam : seam.substr(seam.size() - (kLongestPhrase - 1));
    if (piece.size() >= kLongestPhrase - 1)
        m_tail = std::string(piece.substr(piece.size() - (kLongestPhrase - 1)));
}

TokenProblem TokenScan::problem() const {
    if (m_found[0] || m_found[1])
        return TokenProblem::Rejected;
    if (m_found[2])
        return TokenProblem::Expired;
    return TokenProblem::None;
}

TokenProblem tokenProblem(const std::string &responseText) {
    TokenScan scan;
    scan.add(responseText);
    return scan.problem();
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
