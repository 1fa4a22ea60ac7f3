// The token check: the service's own phrases for a rejected or an expired security token.
#pragma once

#include <string>
#include <string_view>

enum class TokenProblem { None, Rejected, Expired };

// What a response text says about the token, by the service's own phrases (case-sensitive, first match wins).
TokenProblem tokenProblem(const std::string &responseText);

// The same for a text that comes in pieces: a phrase may be split between pieces.
class TokenScan {
public:
    void add(std::string_view piece);
    TokenProblem problem() const;

private:
    bool m_found[3] = {};
    std::string m_tail; // the end of the text so far, as long as a phrase but one byte
};

// The dialog text for a token problem; empty for None.
std::string tokenProblemMessage(TokenProblem problem);
