// The operations' request port over the request layer.
#include "cli/requestport.h"

#include "service/httpclient.h"

RequestOutcome CliRequestPort::send(const ServiceRequest &request) {
    RequestOutcome outcome =
        sendRequest(m_client, request, [this](const std::string &line) { m_reporter.console(line); });
    // As from the window: a request without a usable response leaves an error record.
    if (outcome.failed())
        m_reporter.errorRecord(ServiceError(outcome.reason));
    return outcome;
}
