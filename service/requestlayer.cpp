// One service request as a value from the operation that makes it to the HTTP client, and its verdict, decided once.
#include "service/requestlayer.h"

#include "buildconfig.h"
#include "service/addressing.h"
#include "service/masking.h"
#include "text/utf8.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace {

bool isContinuationByte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The proxy address as shown: a password typed into it ("http://bob:pass@proxy") masked. Only the address's
// authority is looked at, from behind its "//" (or its start) to the first "/", "?" or "#".
std::string shownProxyAddress(const std::string &address) {
    const auto slashes = address.find("//");
    const std::size_t start = slashes == std::string::npos ? 0 : slashes + 2;
    const std::size_t end = std::min(address.find_first_of("/?#", start), address.size());
    const auto at = address.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start)
        return address;
    const auto colon = address.find(':', start);
    if (colon == std::string::npos || colon > at)
        return address; // a user name alone
    return address.substr(0, colon + 1) + kSecretMask + address.substr(at);
}

} // namespace

std::string consoleBody(const std::string &body, std::size_t leftOut) {
    if (body.size() <= kMaxConsoleBodyBytes && leftOut == 0)
        return body;
    std::size_t cut = std::min(body.size(), kMaxConsoleBodyBytes);
    while (cut > 0 && cut < body.size() && isContinuationByte(body[cut]))
        --cut;
    const std::size_t left = body.size() - cut + leftOut;
    return body.substr(0, cut) + " [" + std::to_string(left) + (left == 1 ? " more byte" : " more bytes") +
           " left out]";
}

ProxyPlan buildProxy(const ProxySettings &settings) {
    ProxyPlan plan;
    const std::string whole = settings.host + ":" + settings.port;
    plan.urlBeforeCredentials = shownProxyAddress(whole);
    plan.maskedUrl = plan.urlBeforeCredentials;
    plan.config.url = whole;
    if (!settings.credentials)
        return plan;

    const auto first = whole.find("//");
    if (first == std::string::npos)
        throw ServiceError("The proxy address \"" + plan.urlBeforeCredentials +
                           "\" holds no \"//\" to put the proxy credentials behind");
    const std::string scheme = whole.substr(0, first);
    const auto second = whole.find("//", first + 2);
    const std::string host =
        whole.substr(first + 2, second == std::string::npos ? std::string::npos : second - first - 2);
    // The password goes to libcurl apart from the URL; the URL as used is only ever shown, with it masked.
    plan.maskedUrl = scheme + "//" + settings.user + ":" + (settings.password.empty() ? "" : kSecretMask) + "@" +
                     shownProxyAddress(host);
    plan.config.url = scheme + "//" + host;
    plan.config.user = settings.user;
    plan.config.password = settings.password;
    return plan;
}

ServiceRequest makeRequest(RequestCall call, std::string target, std::optional<nlohmann::ordered_json> body,
                           const RequestSettings &settings, std::vector<std::string> secrets) {
    ServiceRequest request;
    request.target = std::move(target);
    request.secrets = std::move(secrets);
    request.cloudUrl = settings.cloudUrl;
    request.proxy = settings.proxy;
    // Only what the settings say is used goes into the request: no proxy fields without the proxy, no credentials
    // when they are off.
    if (!request.proxy.enabled) {
        request.proxy = ProxySettings{};
    } else if (!request.proxy.credentials) {
        request.proxy.user.clear();
        request.proxy.password.clear();
    }

    bool authorized = true;
    bool withBody = false;
    switch (call) {
    case RequestCall::PostWithData:
        request.method = "POST";
        withBody = true;
        request.keepBodyBytes = kRowBodyKeptBytes;
        break;
    case RequestCall::PatchWithData:
        request.method = "PATCH";
        withBody = true;
        request.keepBodyBytes = kRowBodyKeptBytes;
        break;
    case RequestCall::Delete:
        request.method = "DELETE";
        request.keepBodyBytes = kRowBodyKeptBytes;
        break;
    case RequestCall::Post:
        request.method = "POST";
        authorized = false;
        break;
    case RequestCall::Get:
        request.method = "GET";
        request.quiet = true;
        break;
    }
    if (authorized)
        request.token = settings.token.value_or(std::string());
    else if (settings.token)
        request.secrets.push_back(*settings.token); // the devices list carries it in the query
    if (withBody)
        request.body = std::move(body);
    return request;
}

namespace {

// What is checked of a body as it arrives, for a response that keeps only its start.
struct BodyScan {
    text::Utf8Check utf8;
    TokenScan token;
};

RequestOutcome verdictOn(HttpResponse response, const std::string &what, const BodyScan *scan) {
    RequestOutcome outcome;
    const bool text = scan ? scan->utf8.valid() : text::isValidUtf8(response.body);
    if (text && response.bodyLeftOut > 0) {
        // The start kept of a well-formed body ends with whole characters: a character it cuts off is left out.
        std::string &body = response.body;
        std::size_t lead = body.size();
        while (lead > 0 && isContinuationByte(body[lead - 1]))
            --lead;
        if (lead > 0) {
            const auto byte = static_cast<unsigned char>(body[lead - 1]);
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            if (lead - 1 + length > body.size()) {
                response.bodyLeftOut += body.size() - (lead - 1);
                body.resize(lead - 1);
            }
        }
    }
    if (text)
        outcome.tokenCheck = scan ? scan->token.problem() : tokenProblem(response.body);
    if (!text) {
        outcome.verdict = Verdict::NotUtf8;
        outcome.reason = what + (response.status == 200 ? " was answered" : " was refused") + " with status " +
                         std::to_string(response.status) + " and a body that is not valid UTF-8";
    } else {
        outcome.verdict = response.status == 200 ? Verdict::Accepted : Verdict::Refused;
    }
    outcome.response = std::move(response);
    return outcome;
}

} // namespace

RequestOutcome verdictOn(HttpResponse response, const std::string &what) {
    return verdictOn(std::move(response), what, nullptr);
}

std::string RequestOutcome::status() const {
    return succeeded() ? "Success" : "Failed";
}

std::string RequestOutcome::message() const {
    if (succeeded())
        return "Success";
    if (verdict == Verdict::Refused)
        return text::firstCharacters(response->body, kMaxMessageCharacters);
    return kRowFailureMessage;
}

const std::string &RequestOutcome::text() const {
    static const std::string none;
    return response && verdict != Verdict::NotUtf8 ? response->body : none;
}

RequestOutcome sendRequest(HttpClient &client, const ServiceRequest &request, const TraceLine &trace) {
    const ProxySettings &proxy = request.proxy;
    std::vector<std::string> secrets = request.secrets;
    if (request.token)
        secrets.push_back(*request.token);
    if (proxy.enabled && proxy.credentials)
        secrets.push_back(proxy.password);
    if (request.body)
        for (auto &password : bodyPasswords(*request.body))
            secrets.push_back(std::move(password));
    const std::vector<std::string> masks = secretVariants(secrets);
    const std::string shownTarget = maskedTarget(request.target);
    const std::string what = request.method + " " + shownTarget;

    RequestOutcome outcome;
    try {
        if (auto problem = cloudTargetProblem(request.target, buildconfig::serviceDomain)) {
            const std::string named =
                request.cloudUrl ? "The Cloud URL \"" + *request.cloudUrl + "\"" : "The address " + shownTarget;
            throw ServiceError(named + " does not name a cloud under " + buildconfig::serviceDomain + " (" + *problem +
                               "); nothing was sent");
        }
        if (request.token) {
            if (const char *breaker = headerBreaker(*request.token))
                throw ServiceError(what + " was not sent: the security token holds " + breaker);
        }
        // The user name goes into the proxy's authorization and the trace lines as typed: a line break there could
        // forge either.
        if (proxy.enabled && proxy.credentials) {
            if (const char *breaker = headerBreaker(proxy.user))
                throw ServiceError(what + " was not sent: the proxy user name holds " + breaker);
        }

        HttpRequest http;
        http.method = request.method;
        http.target = request.target;
        if (request.token)
            http.headers.emplace_back("Tessaron-Authorization", *request.token);
        if (request.body) {
            http.headers.emplace_back("Content-Type", "application/json");
            http.body = request.body->dump();
        }

        if (proxy.enabled) {
            trace("proxy checked");
            ProxyPlan plan = buildProxy(proxy);
            if (proxy.credentials && !request.quiet)
                trace(maskSecrets(plan.urlBeforeCredentials, masks));
            trace(maskSecrets(plan.maskedUrl, masks));
            std::string line =
                what + " through proxy " + plan.maskedUrl + ", time-out " + std::to_string(kProxyTimeoutSeconds) + " s";
            if (request.body)
                line += ", body " + maskedJsonBody(*request.body);
            if (request.token)
                line += std::string(", Tessaron-Authorization: ") + kSecretMask;
            trace(maskSecrets(line, masks));
            http.proxy = plan.config;
            http.connectTimeout = std::chrono::seconds(kProxyTimeoutSeconds);
            http.idleTimeout = std::chrono::seconds(kProxyTimeoutSeconds);
        } else {
            http.connectTimeout = std::chrono::seconds(kDirectConnectTimeoutSeconds);
            http.idleTimeout = std::chrono::seconds(kDirectIdleTimeoutSeconds);
        }
        http.totalTimeout = std::chrono::seconds(kTotalTimeoutSeconds);
        http.maxBodyBytes = request.maxBodyBytes;
        // A body kept only in part is checked whole as it arrives.
        std::optional<BodyScan> scan;
        if (request.keepBodyBytes != std::numeric_limits<std::size_t>::max()) {
            scan.emplace();
            http.keepBodyBytes = request.keepBodyBytes;
            http.onBody = [&scan](std::string_view piece) {
                scan->utf8.add(piece);
                scan->token.add(piece);
            };
        }

        HttpResult result = client.send(http);
        if (!result.ok())
            throw ServiceError(what + " failed: " + result.error);
        outcome = verdictOn(std::move(*result.response), what, scan ? &*scan : nullptr);
        outcome.reason = maskSecrets(outcome.reason, masks);
    } catch (const std::exception &error) {
        outcome.verdict = Verdict::NoResponse;
        outcome.response.reset();
        outcome.reason = maskSecrets(error.what(), masks);
    }
    if (outcome.failed() && !request.quiet)
        trace(outcome.reason);
    return outcome;
}
