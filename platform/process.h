// What the program asks of its own process: its ID and whether its error output is a terminal.
#pragma once

namespace platform {

// This process's ID, as other processes see it.
long long currentProcessId();

// True when standard error goes to a terminal (a console window on Windows) rather than a file or a pipe.
bool standardErrorIsTerminal();

} // namespace platform
