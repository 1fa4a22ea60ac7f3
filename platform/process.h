// What the program asks of its own process: its ID and whether its error output is a terminal.
#pragma once

namespace platform {

// This process's ID, as other processes see it.
long long currentProcessId();

// True when standard error goes to a terminal (a console window on Windows) rather than a file or a pipe.
bool standardErrorIsTerminal();
// True when standard output goes to the very terminal that standard error goes to (the same console on Windows).
bool standardOutputSharesTheTerminal();

} // namespace platform
