// SIGINT and SIGTERM during a run.
#include "platform/stopsignals.h"

#include <csignal>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_signals = 0;

void onStopSignal(int) {
    if (g_signals > 0)
        _exit(130);
    g_signals = 1;
    const char notice[] = "\ntessaron: stopping after the request under way (again to stop at once)\n";
    const ssize_t ignored = write(STDERR_FILENO, notice, sizeof notice - 1);
    (void)ignored;
}

} // namespace

void installStopSignals() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader of the JSON lines that goes away (| head) must not end the batch before its log is written.
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopSignalled() {
    return g_signals != 0;
}
