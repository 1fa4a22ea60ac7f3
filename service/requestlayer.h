// One service request as a value from the operation that makes it to the HTTP client, and its verdict, decided once.
#pragma once

#include "service/httpclient.h"
#include "service/httpresponse.h"
#include "service/serviceerror.h"
#include "service/tokencheck.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// The proxy entries as the administrator gave them: read from the form, or from a command line's options.
struct ProxySettings {
    bool enabled = false;
    std::string host;
    std::string port;
    bool credentials = false;
    std::string user;
    std::string password;
};

// The proxy as derived from its settings: the URL shown and the settings handed to the HTTP client.
struct ProxyPlan {
    std::string urlBeforeCredentials; // host text + ":" + port text, a password typed into the host masked
    std::string maskedUrl;            // the URL as used, credentials inserted, with the encoded password masked
    ProxyConfig config;               // URL without the user part, user name and password apart
};

// Builds the proxy from its settings; throws ServiceError when credentials are on and the URL holds no "//".
ProxyPlan buildProxy(const ProxySettings &settings);

// The five kinds of request the operations send.
enum class RequestCall {
    PostWithData,  // POST with a JSON body and the authorization header
    PatchWithData, // PATCH with a JSON body and the authorization header
    Delete,        // DELETE with the authorization header
    Post,          // POST without body and without the authorization header (the token travels in the query)
    Get,           // GET with the authorization header
};

// What every request is made with, as it stands when the request is made.
struct RequestSettings {
    std::optional<std::string> token;    // the administrator's security token
    ProxySettings proxy;                 // the proxy, if any
    std::optional<std::string> cloudUrl; // the Cloud URL the targets come from, named when one is refused
};

// One request, made once and carried unchanged to the client.
struct ServiceRequest {
    std::string method = "GET";
    std::string target;
    std::optional<std::string> token;           // sent as "Tessaron-Authorization" when set
    std::optional<nlohmann::ordered_json> body; // sent as JSON, members in order
    ProxySettings proxy;
    std::vector<std::string> secrets;    // masked in every line besides the token and the proxy password
    std::optional<std::string> cloudUrl; // named when the target is refused
    bool quiet = false; // leaves out the proxy URL before the credentials and the failure line (the user search)
    std::size_t maxBodyBytes = kMaxResponseBodyBytes;
    // The response body keeps at most this many bytes; the rest is only checked as it arrives (its UTF-8 and the
    // token check's phrases) and counted.
    std::size_t keepBodyBytes = std::numeric_limits<std::size_t>::max();
};

// Makes the request of the given kind: method, authorization and trace lines as the kind has them, the token and
// the proxy as the settings hold them now. A body given to a kind without one is dropped; `secrets` are masked
// besides those of the settings (e.g. the password of the row under way).
ServiceRequest makeRequest(RequestCall call, std::string target, std::optional<nlohmann::ordered_json> body,
                           const RequestSettings &settings, std::vector<std::string> secrets = {});

inline constexpr const char kRowFailureMessage[] = "Please check the details entered and try again";

// A refused body is recorded with at most this many characters: what one workbook cell holds.
inline constexpr std::size_t kMaxMessageCharacters = 32767;
// A body is shown on the console with at most this many bytes.
inline constexpr std::size_t kMaxConsoleBodyBytes = 4096;
// What the answer to a batch row keeps of its body: room for the kMaxMessageCharacters characters of its Message
// (at most 4 bytes each) and for the console's share. The rows under way at once keep no more than that each,
// however long a body the cloud sends.
inline constexpr std::size_t kRowBodyKeptBytes = std::size_t(128) << 10;
static_assert(kRowBodyKeptBytes >= 4 * kMaxMessageCharacters && kRowBodyKeptBytes >= kMaxConsoleBodyBytes);

// The body as a console line shows it: at most its first kMaxConsoleBodyBytes bytes (never part of a character),
// then how many bytes were left out, those the response did not keep (`leftOut`) included.
std::string consoleBody(const std::string &body, std::size_t leftOut = 0);

// What became of a request.
enum class Verdict {
    Accepted,   // answered with status 200, the body valid UTF-8
    Refused,    // answered with another status, the body valid UTF-8: the body says why
    NoResponse, // no response arrived: the reason says why
    NotUtf8,    // answered (with any status), but the body is not valid UTF-8 text
};

// The verdict on one request, with the response it got and, without a usable response, the reason.
struct RequestOutcome {
    Verdict verdict = Verdict::NoResponse;
    std::optional<HttpResponse> response; // every verdict but NoResponse
    std::string reason;                   // NoResponse and NotUtf8: why, secrets masked
    // What the token check finds in the whole body (None for a body that is not text), also when the response
    // kept only its start.
    TokenProblem tokenCheck = TokenProblem::None;

    // Answered with status 200: the row succeeded, whatever its body.
    bool succeeded() const { return response && response->status == 200; }
    // No usable response: no response at all, or a refused one whose body is not text. It gets an error record.
    bool failed() const { return verdict == Verdict::NoResponse || (verdict == Verdict::NotUtf8 && !succeeded()); }
    // The pair recorded in the outcome lists: "Success" and "Success", "Failed" and the refused body (at most its
    // first kMaxMessageCharacters characters), or "Failed" and the row failure message.
    std::string status() const;
    std::string message() const;
    // The body as text; empty unless answered with a body that is valid UTF-8. Only its start when the request
    // kept no more (response->bodyLeftOut).
    const std::string &text() const;
};

// The verdict on a response received for the request described by `what` (e.g. "GET https://...").
RequestOutcome verdictOn(HttpResponse response, const std::string &what);

// The limits of a request: proxied requests give up after 10 s without a connection or without data, direct ones
// after 30 s without a connection or 60 s without data; no exchange takes longer than 5 minutes in all.
inline constexpr int kProxyTimeoutSeconds = 10;
inline constexpr int kDirectConnectTimeoutSeconds = 30;
inline constexpr int kDirectIdleTimeoutSeconds = 60;
inline constexpr int kTotalTimeoutSeconds = 300;

using TraceLine = std::function<void(const std::string &)>;

// Sends the request through the client, directly or through its proxy, and gives the verdict. The proxy trace lines
// go to `trace` before anything is sent, and, unless the request is quiet, a line with the reason after a failure.
// Never throws; every text it gives has the request's secrets masked. Nothing is sent to a target whose host is not
// a cloud under the build's service domain, nor with a token or a proxy user name that holds a line break or a NUL
// character.
RequestOutcome sendRequest(HttpClient &client, const ServiceRequest &request, const TraceLine &trace);
