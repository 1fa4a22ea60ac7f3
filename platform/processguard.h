// Process-wide protection of the secrets the utility holds in memory.
#pragma once

// Turns core dumps off for this process (and makes it non-dumpable; on Windows, a crash ends it before Windows
// Error Reporting could write a dump), so a crash never writes the token or a password to disk. Returns false when
// the system refused.
bool disableCoreDumps();
