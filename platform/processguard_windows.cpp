// Process-wide protection of the secrets the utility holds in memory, on Windows.
#include "platform/processguard.h"

#include <windows.h>

namespace {

// Ends the process before Windows Error Reporting sees the crash, so no dump of its memory is written.
LONG WINAPI endWithoutReport(EXCEPTION_POINTERS *exception) {
    TerminateProcess(GetCurrentProcess(),
                     exception && exception->ExceptionRecord ? exception->ExceptionRecord->ExceptionCode : 255);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

bool disableCoreDumps() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&endWithoutReport);
    return true;
}
