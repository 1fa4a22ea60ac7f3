// Sockets on Windows (Winsock, started by libcurl), not inherited by child processes.
#include "platform/sockets.h"

#include <winsock2.h>

namespace platform {

// Wraps Winsock calls, converting between SOCKET and the std::intptr_t that callers hold, with
// INVALID_SOCKET turned into -1. Winsock must already be started when a socket is made, and the
// caller closes it with closeSocket.
std::intptr_t openSocket(int family, int type, int protocol) {
    const SOCKET socket =
        WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return socket == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(socket);
}

int closeSocket(std::intptr_t socket) {
    return closesocket(static_cast<SOCKET>(socket));
}

std::uint64_t socketBytesReceived(std::intptr_t) {
    return 0;
}

bool socketHasInput(std::intptr_t socket) {
    WSAPOLLFD entry{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    // The timeout of 0 makes WSAPoll return at once.
    return WSAPoll(&entry, 1, 0) != 0;
}

void shutdownSocket(std::intptr_t socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

} // namespace platform
