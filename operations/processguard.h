// Process-wide protection of the secrets the utility holds in memory.
#pragma once

#include <optional>
#include <string>

// Turns core dumps off for this process (and makes it non-dumpable), so a crash never writes the token or a
// password to disk. Returns false when the system refused.
bool disableCoreDumps();

// The value of the environment variable, which leaves this process's environment at once: no child process started
// later inherits it. Nothing when it is not set. Not safe while other threads read or change the environment.
std::optional<std::string> takeEnvironmentVariable(const char *name);
