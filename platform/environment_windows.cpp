// The environment on Windows: the C runtime keeps a copy of its own beside the one child processes get.
#include "platform/environment.h"

#include <windows.h>

#include <stdlib.h>

namespace platform {

void removeEnvironmentVariable(const char *name) {
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
}

} // namespace platform
