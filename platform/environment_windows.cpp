// The environment on Windows: the C runtime keeps a copy of its own beside the one child processes get.
#include "platform/environment.h"

#include <windows.h>

#include <stdlib.h>

namespace platform {

void removeEnvironmentVariable(const char *name) {
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
}

std::optional<std::string> takeEnvironmentVariable(const char *name) {
    const char *raw = getenv(name);
    if (!raw)
        return std::nullopt;
    std::string value(raw);
    removeEnvironmentVariable(name);
    return value;
}

} // namespace platform
