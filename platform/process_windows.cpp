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

} // namespace platform
