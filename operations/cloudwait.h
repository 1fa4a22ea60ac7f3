// Waiting when the cloud asks: an answer 429 Too Many Requests, or 503 with a Retry-After header, means the cloud
// did not act on the request and wants it again later. Such a request is sent again, as a fresh request, after the
// wait the cloud names, or after a growing wait of the program's own; nothing else is ever sent twice.
#pragma once

#include "operations/operationerror.h"
#include "operations/ports.h"
#include "service/requestlayer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

// How long one request may be kept waiting.
struct CloudWaitLimits {
    std::size_t maxSends = 10;                                        // sends of one request in all
    std::chrono::milliseconds maxWaited = std::chrono::minutes(15);   // its waits added up
    std::chrono::milliseconds firstWait = std::chrono::seconds(1);    // the program's own wait, doubled each time
    std::chrono::milliseconds longestWait = std::chrono::seconds(60); // ... up to this
};

// Where the waits take their time from: the wall clock for a Retry-After date, and a number in [0, 1) that spreads
// the program's own waits so that many clients do not come back at once.
struct CloudWaitClock {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<double()> jitter;
};
// The real clock and a random spread.
CloudWaitClock systemWaitClock();

struct CloudWaitResult {
    RequestOutcome outcome; // the last answer
    std::size_t sends = 0;
    std::size_t pauses = 0;                               // waits begun
    std::chrono::milliseconds waited{0};                  // the waits begun, added up
    bool stopped = false;                                 // a stop came during a wait: the last answer asked to wait
    StopCause stop = StopCause::None;                     // its cause
    bool gaveUp = false;                                  // the cloud still asked to wait past the limits
    std::optional<std::chrono::milliseconds> refusedWait; // the named wait that was past the limits, if it was one
};

// Whether the answer asks to wait: status 429, or 503 with a Retry-After header.
bool asksToWait(const RequestOutcome &outcome);

// The wait a Retry-After value names, as seconds or as an HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"),
// from `now`; a date gone by names none. Nothing for a value that is neither.
std::optional<std::chrono::milliseconds> retryAfterWait(const std::string &value,
                                                        std::chrono::system_clock::time_point now);

// Sends with `sendOnce`; while the answer asks to wait, calls `pause` (which reports and waits, and returns false when
// a stop came meanwhile) and sends again, within the limits. Past them the last answer stands and `gaveUp` is set.
CloudWaitResult sendHonouringWaits(const std::function<RequestOutcome()> &sendOnce,
                                   const std::function<bool(const CloudPause &)> &pause,
                                   const CloudWaitClock &clock = systemWaitClock(), const CloudWaitLimits &limits = {});

// The status text of a pause: "Paused: the cloud asked to wait; resuming at 10:42:13 (row 300 of 5,000)".
std::string pauseStatus(const CloudPause &pause);
// The console and error-log line of a pause, one per pause.
std::string pauseLine(const CloudPause &pause);
// The row's message when the cloud kept asking to wait past the limits: what happened, then the last answer's own
// message; at most as long as one workbook cell holds.
std::string keptAskingToWait(const CloudWaitResult &result);

// The error-log record of a pause: not a failure, but worth a line among them, as a warning.
class CloudAskedToWait : public OperationWarning {
public:
    using OperationWarning::OperationWarning;
};

// Reports a pause: its console line, its error record and the status text.
void reportPause(Reporter &reporter, const CloudPause &pause);

// A request sent through the port, honouring the cloud's waits: each pause is reported (a console line, an error
// record and the status text) and waited for through the reporter. `where` and `sheetRow` name what waits.
CloudWaitResult sendThroughPort(RequestPort &port, Reporter &reporter, const ServiceRequest &request,
                                const std::string &where, std::size_t sheetRow = 0);
