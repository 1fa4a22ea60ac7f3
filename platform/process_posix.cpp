// What the program asks of its own process, on POSIX systems.
#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

long long currentProcessId() {
    return static_cast<long long>(::getpid());
}

bool standardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

bool standardOutputSharesTheTerminal() {
    struct stat out {};
    struct stat error {};
    return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 && ::fstat(STDOUT_FILENO, &out) == 0 &&
           ::fstat(STDERR_FILENO, &error) == 0 && out.st_rdev == error.st_rdev;
}

} // namespace platform
