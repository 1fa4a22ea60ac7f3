// SIGINT and SIGTERM during a run: the first asks the operation to stop once the requests under way have finished,
// a second ends the process at once with status 130.
#pragma once

// Installs the handlers, and ignores SIGPIPE: output that nobody reads any more does not stop a run.
void installStopSignals();

// True once SIGINT or SIGTERM arrived.
bool stopSignalled();
