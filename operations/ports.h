// What the operations need from the world around them: a way to send one request and a way to report.
#pragma once

#include "service/requestlayer.h"
#include "service/tokencheck.h"

#include <exception>
#include <string>
#include <vector>

// Sends one request at a time. Never throws: every failure is in the outcome.
class RequestPort {
public:
    virtual ~RequestPort() = default;
    // The token, proxy and Cloud URL as they stand now; each request is made with them just before it is sent.
    virtual RequestSettings settings() = 0;
    virtual RequestOutcome send(const ServiceRequest &request) = 0;
    // A batch starts: outcomes recorded for earlier requests are dropped (a port that records none ignores this).
    virtual void startBatch() {}
};

// Where an operation reports: the console, the error log, the status line and the closing dialog.
class Reporter {
public:
    virtual ~Reporter() = default;
    // One console line; every secret known to the reporter is masked.
    virtual void console(const std::string &line) = 0;
    // An error record with the failure's details.
    virtual void errorRecord(const std::exception &error) = 0;
    // Texts to mask besides the token and the proxy password while one row is under way (empty: none).
    virtual void setRowSecrets(std::vector<std::string> secrets) = 0;
    // Where the work stands, e.g. "Create Users: row 17 of 500 (15 succeeded, 2 failed)".
    virtual void progress(const std::string &text) = 0;
    // The closing outcomes: the token check's own dialog, the success dialog, the "Failed" dialog.
    virtual void tokenRefused(TokenProblem problem) = 0;
    virtual void succeeded(const std::string &message, const std::string &details) = 0;
    virtual void failed(const std::string &message) = 0;
    // True once the administrator asked to stop (closed the window); asked between requests.
    virtual bool stopRequested() = 0;
};
