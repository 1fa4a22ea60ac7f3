// The operations' request port over the request layer, with the proxy and token of the run.
#pragma once

#include "operations/ports.h"
#include "service/requestlayer.h"

#include <optional>
#include <string>

class HttpClient;

class CliRequestPort : public RequestPort {
public:
    CliRequestPort(HttpClient &client, ProxyForm proxy, std::string token, std::string cloudUrl, Reporter &reporter)
        : m_client(client), m_proxy(std::move(proxy)), m_token(std::move(token)), m_cloudUrl(std::move(cloudUrl)),
          m_reporter(reporter) {}

    RequestOutcome send(const ServiceRequest &request) override;

private:
    HttpClient &m_client;
    ProxyForm m_proxy;
    std::string m_token;
    std::string m_cloudUrl;
    Reporter &m_reporter;
};
