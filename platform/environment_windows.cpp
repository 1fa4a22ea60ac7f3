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
    char *raw = nullptr;
    std::size_t size = 0;
    if (_dupenv_s(&raw, &size, name) != 0 || !raw)
        return std::nullopt;
    std::string value(raw);
    free(raw);
    removeEnvironmentVariable(name);
    return value;
}

} // namespace platform
