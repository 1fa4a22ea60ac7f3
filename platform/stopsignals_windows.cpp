// Ctrl+C, Ctrl+Break and a closed console window during a run, on Windows: they stop a run as SIGINT does.
#include "platform/stopsignals.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<int> g_signals{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (g_signals.exchange(1) > 0)
        ExitProcess(130);
    const char notice[] = "\ntessaron: stopping after the request under way (again to stop at once)\n";
    DWORD ignored = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), notice, sizeof notice - 1, &ignored, nullptr);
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
