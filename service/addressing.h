// The cloud name and service addresses derived from the Cloud URL text, and the token check's phrases.
#pragma once

#include <string>

// The text in front of the first ".", less one lower-case "http://" or "https://" in front; nothing else is changed.
std::string cloudName(const std::string &cloudUrl);

// "https://" + cloud name + ".app." + domain + "/": the base of the REST interface.
std::string baseUri(const std::string &cloudUrl, const std::string &domain);

// "https://" + cloud name + "." + domain + "/": the base of the XML interface.
std::string devicesBaseUri(const std::string &cloudUrl, const std::string &domain);

enum class TokenProblem { None, Rejected, Expired };

// What a response text says about the token, by the service's own phrases (case-sensitive, first match wins).
TokenProblem tokenProblem(const std::string &responseText);

// The dialog text for a token problem; empty for None.
std::string tokenProblemMessage(TokenProblem problem);
