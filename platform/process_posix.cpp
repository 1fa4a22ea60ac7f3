// What the program asks of its own process, on POSIX systems.
#include "platform/process.h"

#include <unistd.h>

namespace platform {

long long currentProcessId() {
    return static_cast<long long>(::getpid());
}

bool standardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

} // namespace platform
