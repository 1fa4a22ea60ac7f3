// What a request under way may still take once a stop is asked for.
#include "operations/stopgrace.h"

#include "text/counts.h"

StopGrace::StopGrace(RequestPort &port, Reporter &reporter, std::chrono::milliseconds grace)
    : m_port(port), m_reporter(reporter), m_grace(grace) {
    // Any sender's thread may ask this check, but the reporter may be asked only on the
    // operation's thread. So only there does the check look for a stop first; elsewhere it goes by
    // what watch() last stored in the atomics.
    m_port.setGiveUp([this] {
        if (std::this_thread::get_id() == m_owner)
            watch();
        return passed();
    });
}

StopGrace::~StopGrace() {
    m_port.setGiveUp({});
}

void StopGrace::watch() {
    if (m_urgent)
        return;
    const StopCause cause = m_reporter.stopRequested();
    if (cause == StopCause::None)
        return;
    if (m_stoppedAt == 0) {
        m_cause = cause;
        // At least 1, because passed() reads 0 as no stop seen. Only the first stop sets the time,
        // so asking again does not start the grace anew.
        m_stoppedAt = std::max<std::int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count());
    }
    if (m_reporter.stopUrgent())
        m_urgent = true;
}

bool StopGrace::passed() const {
    if (m_passed)
        return true;
    const std::int64_t stoppedAt = m_stoppedAt;
    if (stoppedAt == 0)
        return false;
    const auto since = std::chrono::steady_clock::now() -
                       std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stoppedAt));
    // Kept once true, so every later call answers the same.
    if (m_urgent || since >= m_grace)
        m_passed = true;
    return m_passed;
}

std::string StopGrace::givenUpMessage() const {
    const std::string how = m_cause == StopCause::Signal ? "by a signal" : "when the window was closed";
    // Whole seconds are given as such: 10000 ms reads "10 seconds", 1500 ms stays "1500 ms".
    const std::string grace = m_grace.count() % 1000 == 0
                                  ? text::plural(std::size_t(m_grace.count() / 1000), "second", "seconds")
                                  : std::to_string(m_grace.count()) + " ms";
    const std::string when = m_urgent ? "before the stop was asked for again" : "within " + grace + " after the stop";
    return "No answer came " + when + " (stopped " + how +
           "); the request was given up. The cloud may have acted on it: look the user up before sending this row "
           "again";
}
