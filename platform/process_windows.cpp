// What the program asks of its own process, on Windows.
#include "platform/process.h"

#include <windows.h>

namespace platform {

long long currentProcessId() {
    return static_cast<long long>(GetCurrentProcessId());
}

bool standardErrorIsTerminal() {
    DWORD mode = 0;
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    return error != nullptr && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode) != 0;
}

bool standardOutputSharesTheTerminal() {
    DWORD mode = 0;
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // A process has one console: both streams are on it when both are console handles.
    return standardErrorIsTerminal() && out != nullptr && out != INVALID_HANDLE_VALUE &&
           GetConsoleMode(out, &mode) != 0;
}

} // namespace platform
