// The operations' request port over the request layer, with the token, proxy and Cloud URL of the run.
#pragma once

#include "operations/ports.h"
#include "service/requestlayer.h"

class HttpClient;

class CliRequestPort : public RequestPort {
public:
    CliRequestPort(HttpClient &client, RequestSettings settings, Reporter &reporter)
        : m_client(client), m_settings(std::move(settings)), m_reporter(reporter) {}

    RequestSettings settings() override { return m_settings; }
    RequestOutcome send(const ServiceRequest &request) override;

private:
    HttpClient &m_client;
    RequestSettings m_settings;
    Reporter &m_reporter;
};
