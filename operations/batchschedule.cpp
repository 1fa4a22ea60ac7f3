// The small rules a batch is scheduled by.
#include "operations/batchschedule.h"

#include <algorithm>

bool UserOrder::admit(std::size_t row, const std::string &userKey) {
    const auto [claim, first] = m_claimed.try_emplace(userKey);
    if (first)
        return true;
    claim->second.push_back(row);
    ++m_waitingRows;
    return false;
}

void UserOrder::done(const std::string &userKey) {
    const auto claim = m_claimed.find(userKey);
    if (claim == m_claimed.end())
        return;
    if (claim->second.empty()) {
        m_claimed.erase(claim);
        return;
    }
    // The user stays claimed for its next row, which goes before any row not yet looked at.
    m_ready.push(claim->second.front());
    claim->second.pop_front();
}

std::optional<std::size_t> UserOrder::nextReady() {
    if (m_ready.empty())
        return std::nullopt;
    const std::size_t row = m_ready.top();
    m_ready.pop();
    --m_waitingRows;
    return row;
}

SendLimit::SendLimit(std::size_t most, Clock now)
    : m_most(std::max<std::size_t>(1, most)), m_limit(m_most), m_now(std::move(now)) {}

void SendLimit::forgetBefore(std::chrono::steady_clock::time_point now) {
    while (!m_recent.empty() && now - m_recent.front().first > std::chrono::seconds(1))
        m_recent.pop_front();
}

// The time the answers of the last second took, added up, over the second, to the nearest whole number (19 answers
// of 105 ms are two at once, not one).
std::size_t SendLimit::actedOnAtOnce() const {
    std::chrono::steady_clock::duration busy{0};
    for (const auto &answer : m_recent)
        busy += answer.second;
    return static_cast<std::size_t>(std::chrono::duration<double>(busy).count() + 0.5);
}

void SendLimit::acted(std::chrono::steady_clock::time_point sentAt, std::chrono::steady_clock::time_point answeredAt) {
    m_recent.emplace_back(answeredAt, answeredAt - sentAt);
    forgetBefore(answeredAt);
}

bool SendLimit::calmAnswer() {
    if (++m_calmAnswers < kCalmAnswers)
        return false;
    m_calmAnswers = 0;
    const std::size_t before = m_limit;
    m_limit = std::min(m_most, m_limit + 1);
    return m_limit != before;
}

bool SendLimit::askedToWait(std::chrono::steady_clock::time_point sentAt) {
    m_calmAnswers = 0;
    // Requests sent before the last cut were sent at the old pace: their waits cut no further. Those sent up to a
    // second after it met a cloud still full of the old pace: they cut further only when the cloud was acting on
    // fewer than now go at once.
    if (m_limit <= 1 || (m_lastCut && sentAt < *m_lastCut))
        return false;
    const auto now = m_now();
    forgetBefore(now);
    const std::size_t actedOn = actedOnAtOnce();
    if (m_lastCut && sentAt < *m_lastCut + std::chrono::seconds(1) && actedOn >= m_limit)
        return false;
    // Halving alone would leave a cloud that limits a rate at half its pace each time the number grows past it; a
    // cloud that acted on little gets half as many, at least one.
    m_limit = std::max<std::size_t>({1, m_limit / 2, std::min(m_limit - 1, actedOn)});
    m_lastCut = now;
    return true;
}

void StopRules::stopAt(BatchStop why, std::size_t row) {
    if (m_stop != BatchStop::None)
        return;
    m_stop = why;
    m_stopRow = row;
}

void StopRules::answered(std::size_t row, const RequestOutcome &outcome) {
    // Without a response of its own the row keeps its recorded failure; an earlier response is never judged in its
    // place. Several in a row mean the service cannot be reached.
    if (outcome.verdict == Verdict::NoResponse) {
        if (++m_silentRows >= kUnreachableAfterRows && m_stop == BatchStop::None) {
            m_whyUnreachable = outcome.reason;
            stopAt(BatchStop::Unreachable, row);
        }
        return;
    }
    m_silentRows = 0;
    if (outcome.verdict == Verdict::NotUtf8)
        return stopAt(BatchStop::NotUtf8, row);
    if (outcome.tokenCheck != TokenProblem::None && m_stop == BatchStop::None) {
        m_problem = outcome.tokenCheck;
        stopAt(BatchStop::TokenRefused, row);
    }
}

void StopRules::requested(StopCause cause) {
    if (m_stop == BatchStop::None)
        m_stop = BatchStop::Requested;
    if (cause != StopCause::None && m_cause == StopCause::None)
        m_cause = cause;
}

bool BatchRecord::settle(std::size_t row, std::string status, std::string message) {
    if (m_settled.at(row))
        return false;
    m_settled[row] = true;
    ++(status == "Success" ? m_succeeded : status == kNotSent ? m_notSent : m_failed);
    m_statuses[row] = std::move(status);
    m_messages[row] = std::move(message);
    return true;
}
