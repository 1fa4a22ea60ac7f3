// Ctrl+C, Ctrl+Break and a closed console window during a run, on Windows: they stop a run as SIGINT does.
#include "platform/stopsignals.h"

#include "platform/stopnotices.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<int> g_signals{0};

void say(const char *text, DWORD size) {
    DWORD ignored = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, size, &ignored, nullptr);
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    const int before = g_signals.fetch_add(1);
    if (before >= 2)
        ExitProcess(130);
    if (before == 0) {
        say(platform::kFirstStopNotice, sizeof platform::kFirstStopNotice - 1);
    } else {
        say(platform::kSecondStopNotice, sizeof platform::kSecondStopNotice - 1);
    }
    // Windows ends the process once the handler of a closed window returns (or after a few seconds): the
    // handler waits that long, so the batch can finish the request under way and write its log.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

} // namespace

void installStopSignals() {
    SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

bool stopSignalled() {
    return g_signals.load() != 0;
}

bool stopUrgent() {
    return g_signals.load() >= 2;
}

int stoppedExitStatus() {
    // Every console event stops a run as SIGINT does.
    return 130;
}
