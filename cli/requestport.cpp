// The operations' request port over the request layer, with the proxy and token of the run.
#include "cli/requestport.h"

#include "service/httpclient.h"

namespace {

const char *methodOf(RequestCall call) {
    switch (call) {
    case RequestCall::PostWithData:
    case RequestCall::Post:
        return "POST";
    case RequestCall::PatchWithData:
        return "PATCH";
    case RequestCall::Delete:
        return "DELETE";
    case RequestCall::Get:
        break;
    }
    return "GET";
}

} // namespace

RequestOutcome CliRequestPort::send(const ServiceRequest &request) {
    // As the window sends them: the handset list carries the token in its query instead of the header, and the
    // user search traces less.
    const bool quiet = request.call == RequestCall::Get;
    ServiceCall call;
    call.method = methodOf(request.call);
    call.target = request.target;
    if (request.call == RequestCall::Post)
        call.extraSecrets.push_back(m_token);
    else
        call.token = m_token;
    call.body = request.body;
    call.traceProxyUrlBeforeCredentials = !quiet;
    call.cloudUrl = m_cloudUrl;

    CallOutcome outcome =
        performServiceCall(m_client, call, m_proxy, [this](const std::string &line) { m_reporter.console(line); });
    RequestOutcome result;
    if (outcome.response) {
        result.responded = true;
        result.status = outcome.response->status;
        result.body = std::move(outcome.response->body);
    }
    if (outcome.failure) {
        if (!result.responded)
            result.whyNoAnswer = outcome.failure->what();
        if (!quiet)
            m_reporter.console(outcome.failure->what());
        m_reporter.errorRecord(*outcome.failure);
    }
    result.rowStatus = std::move(outcome.status);
    result.rowMessage = std::move(outcome.message);
    return result;
}
