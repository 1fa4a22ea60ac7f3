// The signals that stop a run, on POSIX systems.
#include "platform/stopsignals.h"

#include "platform/stopnotices.h"

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace {

// Read by every thread; lock-free, so that the handler may set them.
std::atomic<int> g_signals{0};
std::atomic<int> g_first{0};
static_assert(std::atomic<int>::is_always_lock_free);

void say(const char *text, std::size_t size) {
    const ssize_t ignored = write(STDERR_FILENO, text, size);
    (void)ignored;
}

void onStopSignal(int number) {
    if (g_signals == 0)
        g_first = number;
    if (g_signals >= 2)
        _exit(128 + g_first);
    if (++g_signals == 1) {
        say(platform::kFirstStopNotice, sizeof platform::kFirstStopNotice - 1);
    } else {
        say(platform::kSecondStopNotice, sizeof platform::kSecondStopNotice - 1);
    }
}

} // namespace

void installStopSignals() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(number, &action, nullptr);
    // A reader of the JSON lines that goes away (| head) must not end the batch before its log is written.
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopSignalled() {
    return g_signals != 0;
}

bool stopUrgent() {
    return g_signals >= 2;
}

int stoppedExitStatus() {
    return g_first != 0 ? 128 + g_first : 130;
}
