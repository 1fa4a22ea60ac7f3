// Sockets on Linux, with the kernel's count of the bytes received from TCP_INFO.
#include "platform/sockets.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace platform {

// Thin wrappers that carry a descriptor as std::intptr_t and narrow it to int for each system
// call; they keep no state, so the caller owns the socket until closeSocket. SOCK_CLOEXEC is set
// as the socket is made, leaving no moment in which another thread's fork and exec could pass it
// on.
std::intptr_t openSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int closeSocket(std::intptr_t socket) {
    return ::close(static_cast<int>(socket));
}

std::uint64_t socketBytesReceived(std::intptr_t socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // A kernel whose tcp_info ends before this field returns a shorter length; the count is then
    // reported as 0.
    if (getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

bool socketHasInput(std::intptr_t socket) {
    pollfd entry{static_cast<int>(socket), POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;
}

void shutdownSocket(std::intptr_t socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

} // namespace platform
