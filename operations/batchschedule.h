// The small rules a batch is scheduled by, each free of threads, sockets and the real clock: the order of one
// user's rows, how many requests go at once, when the batch stops, and the record of every row's outcome.
#pragma once

#include "operations/ports.h"
#include "service/requestlayer.h"
#include "service/tokencheck.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Two rows that name the same user are never under way together, and the rows of one user go in sheet order; rows
// of other users go ahead meanwhile. Users are named by a key that folds case and composition (text::caselessKey).
class UserOrder {
public:
    // The row may go now (true), or waits behind an earlier row of its user (false).
    bool admit(std::size_t row, const std::string &userKey);
    // The user's row under way has its outcome: the user's next waiting row, if any, becomes ready.
    void done(const std::string &userKey);
    // The lowest row whose turn has come after waiting, to go before any row not yet looked at.
    std::optional<std::size_t> nextReady();
    // Rows waiting for their user, ready ones included.
    std::size_t waiting() const { return m_waitingRows; }

private:
    // A user stays claimed from its first row's admission until its last row's outcome.
    std::unordered_map<std::string, std::deque<std::size_t>> m_claimed;
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> m_ready;
    std::size_t m_waitingRows = 0;
};

// With several requests at once, after the cloud asked to wait: one more at once after this many answers in a row
// without such a request.
inline constexpr std::size_t kCalmAnswers = 50;

// How many requests go at once. When the cloud asks to wait, fewer (once for the requests already under way then):
// as many as the cloud was acting on at once over the last second, but at least one fewer than now and at most half
// fewer; one more again after every kCalmAnswers answers in a row without such a request.
class SendLimit {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    SendLimit(std::size_t most, Clock now);

    std::size_t limit() const { return m_limit; }
    // An answer the cloud acted on: when its request went out and when the answer came.
    void acted(std::chrono::steady_clock::time_point sentAt, std::chrono::steady_clock::time_point answeredAt);
    // A row's last answer that did not ask to wait (nor was given up asking); true when the limit grew.
    bool calmAnswer();
    // The cloud asked to wait for a request sent at `sentAt`; true when the limit was cut.
    bool askedToWait(std::chrono::steady_clock::time_point sentAt);

private:
    void forgetBefore(std::chrono::steady_clock::time_point now);
    std::size_t actedOnAtOnce() const;

    std::size_t m_most;
    std::size_t m_limit;
    Clock m_now;
    std::size_t m_calmAnswers = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastCut;
    // The answers of the last second: when each came and how long it took.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::duration>> m_recent;
};

// After this many rows in a row without any response, the service counts as unreachable and the batch stops.
inline constexpr std::size_t kUnreachableAfterRows = 3;

// Why a batch stopped before its last row.
enum class BatchStop { None, TokenRefused, NotUtf8, Unreachable, Requested };

// When a batch stops. The first reason stands; answers that come after it keep their outcomes.
class StopRules {
public:
    // A row's answer, in the order the answers come (a row given up asking to wait included).
    void answered(std::size_t row, const RequestOutcome &outcome);
    // A stop was asked for; `cause` None keeps the cause seen before.
    void requested(StopCause cause);

    BatchStop stop() const { return m_stop; }
    bool stopped() const { return m_stop != BatchStop::None; }
    std::size_t stopRow() const { return m_stopRow; }
    TokenProblem problem() const { return m_problem; }
    StopCause cause() const { return m_cause; }
    const std::string &whyUnreachable() const { return m_whyUnreachable; }

private:
    void stopAt(BatchStop why, std::size_t row);

    BatchStop m_stop = BatchStop::None;
    std::size_t m_stopRow = 0;
    TokenProblem m_problem = TokenProblem::None;
    StopCause m_cause = StopCause::None;
    std::string m_whyUnreachable;
    std::size_t m_silentRows = 0;
};

inline constexpr const char kNotSent[] = "Not sent";

// The Status and Message of every row, filled as the outcomes come; a row never settled has none yet.
class BatchRecord {
public:
    explicit BatchRecord(std::size_t rows) : m_statuses(rows), m_messages(rows), m_settled(rows, false) {}

    // The row's outcome, once: "Success", "Failed" or "Not sent", and its message. False when it had one already.
    bool settle(std::size_t row, std::string status, std::string message);
    bool settled(std::size_t row) const { return m_settled.at(row); }

    std::size_t succeeded() const { return m_succeeded; }
    std::size_t failed() const { return m_failed; }
    std::size_t notSent() const { return m_notSent; }
    const std::vector<std::string> &statuses() const { return m_statuses; }
    const std::vector<std::string> &messages() const { return m_messages; }

private:
    std::vector<std::string> m_statuses, m_messages;
    std::vector<bool> m_settled;
    std::size_t m_succeeded = 0, m_failed = 0, m_notSent = 0;
};
