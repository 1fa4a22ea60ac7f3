// The environment on POSIX systems.
#include "platform/environment.h"

#include <stdlib.h>

namespace platform {

// Edits the process's environment through the C library.
void removeEnvironmentVariable(const char *name) {
    unsetenv(name);
}

std::optional<std::string> takeEnvironmentVariable(const char *name) {
    const char *raw = getenv(name);
    if (!raw)
        return std::nullopt;
    // Copied first, because unsetenv may invalidate the memory raw points into.
    std::string value(raw);
    unsetenv(name);
    return value;
}

} // namespace platform
