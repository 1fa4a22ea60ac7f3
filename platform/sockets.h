// Sockets as the HTTP client opens them for libcurl, and what the system counts of the bytes they received.
#pragma once

#include <cstdint>

namespace platform {

// A new socket that no child process inherits; -1 (INVALID_SOCKET on Windows) when it cannot be made.
std::intptr_t openSocket(int family, int type, int protocol);
// Closes the socket; 0, or the system's error.
int closeSocket(std::intptr_t socket);
// The bytes the system received on the socket so far (TLS records, headers and body alike); 0 where the system
// does not count them (Windows: the HTTP client watches libcurl's own transfer counts there).
std::uint64_t socketBytesReceived(std::intptr_t socket);
// Whether something waits to be read on the socket (data, or the peer closing it), asked without waiting.
bool socketHasInput(std::intptr_t socket);
// Ends both directions of the connection at once, as a peer that goes away does.
void shutdownSocket(std::intptr_t socket);

} // namespace platform
