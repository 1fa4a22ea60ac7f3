// The operations' request port over the request layer.
#include "cli/requestport.h"

#include <algorithm>

CliRequestPort::CliRequestPort(const HttpClientOptions &clientOptions, RequestSettings settings, Reporter &reporter,
                               std::size_t senders, Connections connections)
    : m_settings(std::move(settings)), m_reporter(reporter) {
    HttpClientOptions options = clientOptions;
    options.keepConnections = connections == Connections::Kept;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, senders); ++i)
        m_clients.push_back(std::make_unique<HttpClient>(options));
}

RequestOutcome CliRequestPort::send(const ServiceRequest &request) {
    RequestOutcome outcome =
        sendRequest(*m_clients.front(), request, [this](const std::string &line) { m_reporter.console(line); });
    // As from the window: a request without a usable response leaves an error record.
    if (outcome.failed())
        m_reporter.errorRecord(ServiceError(outcome.reason));
    return outcome;
}

SentRequest CliRequestPort::sendAs(std::size_t sender, const ServiceRequest &request) {
    SentRequest sent;
    // Each sender has its client to itself; nothing here is shared between senders but the settings, only read.
    sent.outcome =
        sendRequest(*m_clients.at(sender), request, [&sent](const std::string &line) { sent.traces.push_back(line); });
    return sent;
}

void CliRequestPort::setGiveUp(std::function<bool()> giveUp) {
    // Every client asks the same check; it is made to be asked from any sender's thread.
    for (const std::unique_ptr<HttpClient> &client : m_clients)
        client->setGiveUp(giveUp);
}
