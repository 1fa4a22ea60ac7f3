// Process-wide protection of the secrets the utility holds in memory.
#include "platform/processguard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

bool disableCoreDumps() {
    const rlimit none{0, 0};
    const bool limited = setrlimit(RLIMIT_CORE, &none) == 0;
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && limited;
}
