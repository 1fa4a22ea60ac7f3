// Process-wide protection of the secrets the utility holds in memory.
#include "operations/processguard.h"

#include <cstdlib>

#ifdef _WIN32
#include <stdlib.h>
#else
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

#ifndef _WIN32
bool disableCoreDumps() {
    const rlimit none{0, 0};
    const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}
#endif

std::optional<std::string> takeEnvironmentVariable(const char *name) {
#ifdef _WIN32
    char *raw = nullptr;
    std::size_t size = 0;
    if (_dupenv_s(&raw, &size, name) != 0 || !raw)
        return std::nullopt;
    std::string value(raw);
    std::free(raw);
    // An empty value removes the variable, from the block that CreateProcess hands on as well.
    _putenv_s(name, "");
    return value;
#else
    const char *raw = std::getenv(name);
    if (!raw)
        return std::nullopt;
    std::string value(raw);
    ::unsetenv(name);
    return value;
#endif
}
