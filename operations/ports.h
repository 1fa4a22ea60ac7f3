// What the operations need from the world around them: a way to send one request and a way to report.
#pragma once

#include "service/requestlayer.h"
#include "service/serviceerror.h"
#include "service/tokencheck.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A request sent away from the operation's thread: its outcome, and the console lines its send would have written
// (secrets masked), which the operation's thread reports.
struct SentRequest {
    RequestOutcome outcome;
    std::vector<std::string> traces;
    bool reported = false; // the port reported the lines and the error record itself, as its send() does
};

// Sends requests. Never throws: every failure is in the outcome.
class RequestPort {
public:
    virtual ~RequestPort() = default;
    // The token, proxy and Cloud URL as they stand now; each request is made with them just before it is sent.
    virtual RequestSettings settings() = 0;
    // Sends one request on the operation's thread, reporting as it goes: the exports' requests. A batch's rows go
    // through sendAs().
    virtual RequestOutcome send(const ServiceRequest &request) = 0;
    // A batch starts: outcomes recorded for earlier requests are dropped (a port that records none ignores this).
    virtual void startBatch() {}

    // From now on a request under way asks `giveUp` at least every 100 ms, on whichever thread sends it, and ends
    // at once without its answer (no response) when it says yes; an empty one takes the check away. A port that
    // cannot cut a request short ignores this.
    virtual void setGiveUp(std::function<bool()> giveUp) { (void)giveUp; }

    // How many requests the port can have under way at once, each sent by sendAs() from a thread of its own.
    virtual std::size_t senders() const { return 1; }
    // Sends one request as sender `sender` (0 to senders() - 1), away from the operation's thread, and reports
    // nothing: the operation's thread reports what it hands back (reportSent). Calls for different senders may run
    // at the same time on different threads; each request stands alone. A port of one sender may leave this to
    // send(), which then reports from the sender's thread while the operation's thread waits for it.
    virtual SentRequest sendAs(std::size_t sender, const ServiceRequest &request) {
        (void)sender;
        SentRequest sent;
        sent.outcome = send(request);
        sent.reported = true;
        return sent;
    }
};

// Why an operation was asked to stop before its end.
enum class StopCause {
    None,
    WindowClosed, // the administrator closed the window
    Signal,       // the process got SIGINT, SIGTERM, SIGHUP or SIGQUIT
};

// One row of a batch as the log workbook records it, for a front end that lists rows as they go.
struct RowReport {
    std::size_t sheetRow = 0;
    std::string user;               // the row's Email, or its UserID for a delete
    std::string status;             // "Success", "Failed" or "Not sent"
    std::string message;            // as in the Message column
    std::optional<long> httpStatus; // when the row got a response of its own
    std::size_t rowCount = 0;       // rows in the sheet
};

// One page of the users export as read.
struct PageReport {
    std::size_t page = 0;   // counted from 1
    std::uint64_t skip = 0; // the page's offset
    std::size_t users = 0;  // users on this page
    std::size_t total = 0;  // users read so far, this page included
    bool truncated = false; // more pages follow
};

// The cloud answered 429, or 503 with Retry-After: it did not act on the request and asks for it again later.
struct CloudPause {
    long status = 0;      // 429 or 503
    std::size_t send = 0; // the send that was answered so, counted from 1
    std::chrono::milliseconds wait{0};
    std::chrono::system_clock::time_point resumeAt;
    bool named = false;       // the wait is the one Retry-After named; else the program's own, growing one
    std::string where;        // what waits: "row 300 of 5,000", "page 7", "the handset list"
    std::size_t sheetRow = 0; // the sheet row of a batch row; 0 for an export
};

// Where an operation reports as it goes: the console, the error log, the status line, the rows and pages. How it
// ended is the operation's return value (Outcome), which each front end shows in its own words.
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
    // Whether, and why, the operation should stop; asked between requests.
    virtual StopCause stopRequested() = 0;
    // Whether the stop was asked for a second time: then the requests under way are given up at once.
    virtual bool stopUrgent() { return false; }
    // The cloud asked to wait; `status` is the text for a status line ("Paused: the cloud asked to wait; resuming at
    // 10:42:13 (row 300 of 5,000)"). Called once per pause, before waitUntil.
    virtual void paused(const CloudPause &, const std::string &status) { progress(status); }
    // Waits until `until` or until a stop is asked for, whichever comes first, and gives the stop's cause (None when
    // the wait ran its course). This one asks stopRequested every 50 ms.
    virtual StopCause waitUntil(std::chrono::steady_clock::time_point until) {
        for (;;) {
            if (const StopCause cause = stopRequested(); cause != StopCause::None)
                return cause;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until)
                return StopCause::None;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
        }
    }
    // Each row's outcome once it is known (rows never sent included), and each page of the users export read;
    // a front end that shows only totals ignores them.
    virtual void rowDone(const RowReport &) {}
    virtual void pageDone(const PageReport &) {}
};

// Reports, on the operation's thread, what a send through sendAs() left behind: its console lines and, for a request
// without a usable response, the error record that send() writes.
inline void reportSent(const SentRequest &sent, Reporter &reporter) {
    if (sent.reported)
        return;
    for (const std::string &line : sent.traces)
        reporter.console(line);
    if (sent.outcome.failed())
        reporter.errorRecord(ServiceError(sent.outcome.reason));
}
