// The process's environment, as child processes inherit it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Removes the variable from this process's environment, and so from every child's.
void removeEnvironmentVariable(const char *name);

// The value of the environment variable, which leaves this process's environment at once: no child process started
// later inherits it. Nothing when it is not set. Not safe while other threads read or change the environment.
std::optional<std::string> takeEnvironmentVariable(const char *name);

} // namespace platform
