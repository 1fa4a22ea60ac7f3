// Ctrl+C, Ctrl+Break and a closed console window during a run, on Windows: they stop a run as SIGINT does.
#include "platform/stopsignals.h"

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
        const char notice[] = "\ntessaron: stopping after the requests under way (at most 10 s more; again to "
                              "stop at once)\n";
        say(notice, sizeof notice - 1);
    } else {
        const char notice[] = "\ntessaron: stopping at once; the requests under way are given up and the log is "
                              "written (again to end without it)\n";
        say(notice, sizeof notice - 1);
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
