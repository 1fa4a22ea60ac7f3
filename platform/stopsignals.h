// The signals that stop a run: SIGINT and SIGTERM, and SIGHUP and SIGQUIT (a closed terminal, a dropped ssh
// session). The first asks the operation to stop once the requests under way have finished, a second to stop at
// once, giving those up; either way the log is written. A third ends the process at once.
#pragma once

// Installs the handlers, and ignores SIGPIPE: output that nobody reads any more does not stop a run.
void installStopSignals();

// True once one of the stop signals arrived.
bool stopSignalled();
// True once a second one arrived.
bool stopUrgent();
// The exit status of a run stopped by a signal: 128 plus the number of the first one (SIGINT 130, SIGTERM 143,
// SIGHUP 129, SIGQUIT 131).
int stoppedExitStatus();
