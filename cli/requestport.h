// The operations' request port over the request layer, with the token, proxy and Cloud URL of the run.
#pragma once

#include "operations/ports.h"
#include "service/httpclient.h"
#include "service/requestlayer.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

class CliRequestPort : public RequestPort {
public:
    // `senders` requests can be under way at once, each sender with an HTTP client of its own.
    CliRequestPort(const HttpClientOptions &clientOptions, RequestSettings settings, Reporter &reporter,
                   std::size_t senders = 1);

    RequestSettings settings() override { return m_settings; }
    RequestOutcome send(const ServiceRequest &request) override;
    std::size_t senders() const override { return m_clients.size(); }
    SentRequest sendAs(std::size_t sender, const ServiceRequest &request) override;
    void setGiveUp(std::function<bool()> giveUp) override;

private:
    std::vector<std::unique_ptr<HttpClient>> m_clients;
    RequestSettings m_settings;
    Reporter &m_reporter;
};
