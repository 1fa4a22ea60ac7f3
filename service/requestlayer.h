// One service request as the form's request operations send it: proxy URL, trace lines, outcome and masking.
#pragma once

#include "service/httpclient.h"
#include "service/httpresponse.h"
#include "service/masking.h"
#include "service/serviceerror.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The proxy entries of the form, read at the moment of a call.
struct ProxyForm {
    bool enabled = false;
    std::string host;
    std::string port;
    bool credentials = false;
    std::string user;
    std::string password;
};

// The proxy as derived from the form: the URL shown and the settings handed to the HTTP client.
struct ProxyPlan {
    std::string urlBeforeCredentials; // host text + ":" + port text
    std::string maskedUrl;            // the URL as used, credentials inserted, with the encoded password masked
    ProxyConfig config;               // URL without the user part, user name and password apart
};

// Builds the proxy from the form; throws ServiceError when credentials are on and the URL holds no "//".
ProxyPlan buildProxy(const ProxyForm &form);

// One call of a request operation.
struct ServiceCall {
    std::string method;
    std::string target;
    std::optional<std::string> token;           // sent as "Tessaron-Authorization" when set
    std::optional<nlohmann::ordered_json> body; // sent as JSON, members in order
    bool traceProxyUrlBeforeCredentials = true; // the user search leaves this trace line out
    std::vector<std::string> extraSecrets;      // masked in every line besides token and proxy password
    std::optional<std::string> cloudUrl;        // the Cloud URL the target came from, named when it is refused
    std::size_t maxBodyBytes = kMaxResponseBodyBytes;
};

inline constexpr const char kRowFailureMessage[] = "Please check the details entered and try again";

// What a call gave: the response received (if any), the outcome pair, and the failure, if it took that path.
struct CallOutcome {
    std::optional<HttpResponse> response;
    std::string status;  // "Success" or "Failed"
    std::string message; // "Success", the refused body, or the row failure message
    std::optional<ServiceError> failure;
};

// The limits of a request: proxied requests give up after 10 s without a connection or without data, direct ones
// after 30 s without a connection or 60 s without data; no exchange takes longer than 5 minutes in all.
inline constexpr int kProxyTimeoutSeconds = 10;
inline constexpr int kDirectConnectTimeoutSeconds = 30;
inline constexpr int kDirectIdleTimeoutSeconds = 60;
inline constexpr int kTotalTimeoutSeconds = 300;

// Sends the call through the client, directly or through the proxy of the form, writing the proxy trace lines
// through `trace` before anything is sent. Never throws: a failure is reported in the outcome, its text masked.
// Nothing is sent to a target whose host is not a cloud under the build's service domain, nor with a token that
// holds a line break or a NUL character.
CallOutcome performServiceCall(HttpClient &client, const ServiceCall &call, const ProxyForm &proxy,
                               const std::function<void(const std::string &)> &trace);
