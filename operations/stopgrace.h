// What a request under way may still take once a stop is asked for: it is given up when the grace has passed, or
// at once when the stop is asked for again, since waiting longer for a silent cloud keeps the administrator waiting
// and a second stop must not cost the log.
#pragma once

#include "operations/ports.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

inline constexpr std::chrono::milliseconds kAnswerAfterStop = std::chrono::seconds(10);

// Hands the port a give-up check for as long as it lives, and takes it back after. The check is asked from any
// sender's thread; only on the operation's own thread (where it is made) does it ask the reporter, which is not
// to be called from elsewhere: there watch() is called instead, at least every 100 ms while requests are under way.
class StopGrace {
public:
    StopGrace(RequestPort &port, Reporter &reporter, std::chrono::milliseconds grace = kAnswerAfterStop);
    ~StopGrace();
    StopGrace(const StopGrace &) = delete;
    StopGrace &operator=(const StopGrace &) = delete;

    // On the operation's thread: notes a stop, and a stop asked for again, from the reporter.
    void watch();
    // From any thread: true once the requests under way are to be given up.
    bool passed() const;
    // The stop's cause, once watch() has seen one.
    StopCause cause() const { return m_cause; }
    // The Message of a row whose request was under way at the stop and got no answer before it was given up.
    std::string givenUpMessage() const;

private:
    RequestPort &m_port;
    Reporter &m_reporter;
    std::chrono::milliseconds m_grace;
    std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<StopCause> m_cause{StopCause::None};
    std::atomic<std::int64_t> m_stoppedAt{0}; // steady_clock ticks of the first stop seen; 0 before
    std::atomic<bool> m_urgent{false};
    mutable std::atomic<bool> m_passed{false};
};
