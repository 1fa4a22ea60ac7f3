// The environment on POSIX systems.
#include "platform/environment.h"

#include <stdlib.h>

namespace platform {

void removeEnvironmentVariable(const char *name) {
    unsetenv(name);
}

} // namespace platform
