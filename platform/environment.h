// The process's environment, as child processes inherit it.
#pragma once

namespace platform {

// Removes the variable from this process's environment, and so from every child's.
void removeEnvironmentVariable(const char *name);

} // namespace platform
