// The cloud name and service addresses derived from the Cloud URL text, and the check that a target names a cloud.
#include "service/addressing.h"

#include <curl/curl.h>

#include <memory>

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

namespace {

bool isDnsLabel(std::string_view label) {
    // The empty test comes first because front() and back() need at least one character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (const unsigned char c : label) {
        // Plain ASCII ranges, whatever the locale; a ".", a port's colon or a byte of a non-ASCII
        // letter makes the label fail.
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-')
            return false;
    }
    return true;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    // Keeps the subtraction below from wrapping around when the suffix is the longer one.
    if (suffix.size() > text.size())
        return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (lower(tail[i]) != lower(suffix[i]))
            return false;
    }
    return true;
}

struct UrlDeleter {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

struct CurlFree {
    void operator()(char *text) const { curl_free(text); }
};

} // namespace

bool isCloudHost(std::string_view host, std::string_view domain) {
    // The leading "." forces a label boundary: for the domain "corp.test", "acmecorp.test" matches
    // neither suffix. "acme.app.corp.test" passes with the first suffix; with the second the rest
    // would be "acme.app", whose "." fails the label test. "a.b.corp.test" fails with both.
    for (const std::string &suffix : {".app." + std::string(domain), "." + std::string(domain)}) {
        if (endsWithIgnoringCase(host, suffix) && isDnsLabel(host.substr(0, host.size() - suffix.size())))
            return true;
    }
    return false;
}

std::optional<std::string> cloudTargetProblem(const std::string &target, const std::string &domain) {
    // libcurl reads the target only up to a NUL; so would the check.
    if (target.find('\0') != std::string::npos)
        return std::string("the address holds a NUL character");
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        throw std::bad_alloc();
    // The flags with which libcurl itself reads a request's URL.
    CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, target.c_str(),
                                  CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    // Stays null when parsing fails, and the code then still holds the parser's error for the
    // message below.
    char *hostText = nullptr;
    if (code == CURLUE_OK)
        code = curl_url_get(url.get(), CURLUPART_HOST, &hostText, 0);
    // Takes ownership before any return, so the text from libcurl is released with curl_free on
    // every path.
    const std::unique_ptr<char, CurlFree> host(hostText);
    if (code != CURLUE_OK || !host)
        return std::string("libcurl reads no host in the address (") + curl_url_strerror(code) + ")";
    if (!isCloudHost(host.get(), domain))
        return "the address's host is \"" + std::string(host.get()) + "\"";
    return std::nullopt;
}
