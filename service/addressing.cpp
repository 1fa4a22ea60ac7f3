// The cloud name and service addresses derived from the Cloud URL text, and the token check's phrases.
#include "service/addressing.h"

std::string cloudName(const std::string &cloudUrl) {
    std::string name = cloudUrl.substr(0, cloudUrl.find('.'));
    for (const char *scheme : {"http://", "https://"}) {
        const std::string prefix(scheme);
        if (name.compare(0, prefix.size(), prefix) == 0) {
            name.erase(0, prefix.size());
            break;
        }
    }
    return name;
}

std::string baseUri(const std::string &cloudUrl, const std::string &domain) {
    return "https://" + cloudName(cloudUrl) + ".app." + domain + "/";
}

std::string devicesBaseUri(const std::string &cloudUrl, const std::string &domain) {
    return "https://" + cloudName(cloudUrl) + "." + domain + "/";
}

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
