// One service request as the form's request operations send it: proxy URL, trace lines, outcome and masking.
#include "service/requestlayer.h"

#include "buildconfig.h"
#include "service/addressing.h"
#include "text/utf8.h"

#include <chrono>

ProxyPlan buildProxy(const ProxyForm &form) {
    ProxyPlan plan;
    plan.urlBeforeCredentials = form.host + ":" + form.port;
    plan.maskedUrl = plan.urlBeforeCredentials;
    plan.config.url = plan.urlBeforeCredentials;
    if (!form.credentials)
        return plan;

    const std::string &whole = plan.urlBeforeCredentials;
    const auto first = whole.find("//");
    if (first == std::string::npos)
        throw ServiceError("The proxy address \"" + whole + "\" holds no \"//\" to put the proxy credentials behind");
    const std::string scheme = whole.substr(0, first);
    const auto second = whole.find("//", first + 2);
    const std::string host =
        whole.substr(first + 2, second == std::string::npos ? std::string::npos : second - first - 2);
    // The password goes to libcurl apart from the URL; the URL as used is only ever shown, with it masked.
    plan.maskedUrl = scheme + "//" + form.user + ":" + (form.password.empty() ? "" : kSecretMask) + "@" + host;
    plan.config.url = scheme + "//" + host;
    plan.config.user = form.user;
    plan.config.password = form.password;
    return plan;
}

CallOutcome performServiceCall(HttpClient &client, const ServiceCall &call, const ProxyForm &proxy,
                               const std::function<void(const std::string &)> &trace) {
    std::vector<std::string> secrets = call.extraSecrets;
    if (call.token)
        secrets.push_back(*call.token);
    if (proxy.enabled && proxy.credentials)
        secrets.push_back(proxy.password);
    if (call.body)
        for (auto &password : bodyPasswords(*call.body))
            secrets.push_back(std::move(password));
    const std::vector<std::string> masks = secretVariants(secrets);
    const std::string shownTarget = maskedTarget(call.target);

    CallOutcome outcome;
    try {
        if (auto problem = cloudTargetProblem(call.target, buildconfig::serviceDomain)) {
            const std::string named =
                call.cloudUrl ? "The Cloud URL \"" + *call.cloudUrl + "\"" : "The address " + shownTarget;
            throw ServiceError(named + " does not name a cloud under " + buildconfig::serviceDomain + " (" + *problem +
                               "); nothing was sent");
        }
        if (call.token) {
            if (const char *what = headerBreaker(*call.token))
                throw ServiceError(call.method + " " + shownTarget + " was not sent: the security token holds " + what);
        }

        HttpRequest request;
        request.method = call.method;
        request.target = call.target;
        if (call.token)
            request.headers.emplace_back("Tessaron-Authorization", *call.token);
        if (call.body) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = call.body->dump();
        }

        if (proxy.enabled) {
            trace("proxy checked");
            ProxyPlan plan = buildProxy(proxy);
            if (proxy.credentials && call.traceProxyUrlBeforeCredentials)
                trace(maskSecrets(plan.urlBeforeCredentials, masks));
            trace(maskSecrets(plan.maskedUrl, masks));
            std::string line = call.method + " " + shownTarget + " through proxy " + plan.maskedUrl + ", time-out " +
                               std::to_string(kProxyTimeoutSeconds) + " s";
            if (call.body)
                line += ", body " + maskedJsonBody(*call.body);
            if (call.token)
                line += std::string(", Tessaron-Authorization: ") + kSecretMask;
            trace(maskSecrets(line, masks));
            request.proxy = plan.config;
            request.connectTimeout = std::chrono::seconds(kProxyTimeoutSeconds);
            request.idleTimeout = std::chrono::seconds(kProxyTimeoutSeconds);
        } else {
            request.connectTimeout = std::chrono::seconds(kDirectConnectTimeoutSeconds);
            request.idleTimeout = std::chrono::seconds(kDirectIdleTimeoutSeconds);
        }
        request.totalTimeout = std::chrono::seconds(kTotalTimeoutSeconds);
        request.maxBodyBytes = call.maxBodyBytes;

        HttpResult result = client.send(request);
        if (!result.ok())
            throw ServiceError(call.method + " " + shownTarget + " failed: " + result.error);
        outcome.response = std::move(result.response);
        if (outcome.response->status == 200) {
            outcome.status = "Success";
            outcome.message = "Success";
            return outcome;
        }
        if (!text::isValidUtf8(outcome.response->body))
            throw ServiceError(call.method + " " + shownTarget + " was refused with status " +
                               std::to_string(outcome.response->status) + " and a body that is not valid UTF-8");
        outcome.status = "Failed";
        outcome.message = outcome.response->body;
    } catch (const std::exception &error) {
        outcome.failure = ServiceError(maskSecrets(error.what(), masks));
        outcome.status = "Failed";
        outcome.message = kRowFailureMessage;
    }
    return outcome;
}
