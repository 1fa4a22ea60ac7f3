// tessaron-delayrelay: a TCP relay on loopback that delays every byte both ways, like a distant cloud's link.
//
// Each connection accepted on 127.0.0.1:PORT is relayed to 127.0.0.1:TO. Whatever arrives from one side goes out
// to the other DELAY ms later, in order. A connection's opening round trip is kept too: the client's first bytes
// count as sent no earlier than two delays after it connected (its SYN out, the SYN-ACK back), so a request on a
// new connection costs the handshake's round trip as on a real link. A closed side is passed on as a close, after
// the delay. At most 1 MiB waits per direction of a connection (reading pauses past it), and at most 256
// connections are relayed at once. The relay ends on SIGINT or SIGTERM, or after --for seconds.
// Linux only: a benchmark and test tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxWaitingBytes = std::size_t(1) << 20;
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kReadBytes = 64 * 1024;

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

// Bytes (or, when empty, the end of the stream) due at the far side at `due`.
struct Piece {
    Clock::time_point due;
    std::string bytes;
    std::size_t sent = 0;
};

// One direction of a relayed connection.
struct Direction {
    int from = -1, to = -1;
    std::deque<Piece> waiting;
    std::size_t waitingBytes = 0;
    bool ended = false; // the source closed: nothing more is read
    bool done = false;  // the close went out to the far side
    Clock::time_point notBefore{};

    bool full() const { return waitingBytes >= kMaxWaitingBytes; }
};

struct Link {
    int client = -1, server = -1;
    Direction up, down; // client to server, server to client
    bool broken = false;

    ~Link() {
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }
};

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A whole number from `low` to `high`, or -1.
long wholeNumber(const std::string &text, long low, long high) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return -1;
    const long value = std::stol(text);
    return value < low || value > high ? -1 : value;
}

// Reads what the source has while there is room; false when the link is broken.
bool readInto(Direction &direction, std::chrono::milliseconds delay) {
    char buffer[kReadBytes];
    while (!direction.ended && !direction.full()) {
        const ssize_t got = ::recv(direction.from, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        const Clock::time_point due = std::max(Clock::now(), direction.notBefore) + delay;
        if (got <= 0) { // a close, or a reset passed on as a close
            direction.ended = true;
            direction.waiting.push_back({due, {}});
            return true;
        }
        direction.waiting.push_back({due, std::string(buffer, static_cast<std::size_t>(got))});
        direction.waitingBytes += static_cast<std::size_t>(got);
    }
    return true;
}

// Sends what is due; false when the far side is gone.
bool sendDue(Direction &direction) {
    const Clock::time_point now = Clock::now();
    while (!direction.waiting.empty() && direction.waiting.front().due <= now) {
        Piece &piece = direction.waiting.front();
        if (piece.bytes.empty()) {
            ::shutdown(direction.to, SHUT_WR);
            direction.done = true;
            direction.waiting.pop_front();
            continue;
        }
        const ssize_t put =
            ::send(direction.to, piece.bytes.data() + piece.sent, piece.bytes.size() - piece.sent, MSG_NOSIGNAL);
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (put < 0)
            return false;
        piece.sent += static_cast<std::size_t>(put);
        if (piece.sent < piece.bytes.size())
            return true;
        direction.waitingBytes -= piece.bytes.size();
        direction.waiting.pop_front();
    }
    return true;
}

int usage() {
    std::cerr << "Usage: tessaron-delayrelay --to PORT --delay MS [--port PORT] [--for SECONDS]\n"
                 "  --to PORT       relay to 127.0.0.1:PORT\n"
                 "  --delay MS      every byte arrives MS milliseconds later, both ways (0 to 10000)\n"
                 "  --port PORT     listen on 127.0.0.1:PORT (default 0: a free port)\n"
                 "  --for SECONDS   end after this long (default 3600, at most 86400)\n";
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    long to = -1, delayMs = -1, port = 0, lifetime = 3600;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--to")
            to = wholeNumber(value, 1, 65535);
        else if (arg == "--delay")
            delayMs = wholeNumber(value, 0, 10000);
        else if (arg == "--port")
            port = wholeNumber(value, 0, 65535);
        else if (arg == "--for")
            lifetime = wholeNumber(value, 1, 86400);
        else
            return usage();
    }
    if (to < 0 || delayMs < 0 || port < 0 || lifetime < 0)
        return usage();
    const std::chrono::milliseconds delay(delayMs);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(static_cast<int>(port));
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::cerr << "tessaron-delayrelay: cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    setNonBlocking(listener);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::cout << "Relaying 127.0.0.1:" << ntohs(address.sin_port) << " to 127.0.0.1:" << to << ", " << delayMs
              << " ms each way" << std::endl;

    const Clock::time_point end = Clock::now() + std::chrono::seconds(lifetime);
    std::vector<std::unique_ptr<Link>> links;
    while (!g_stop && Clock::now() < end) {
        std::vector<pollfd> watched{{listener, links.size() < kMaxConnections ? short(POLLIN) : short(0), 0}};
        Clock::time_point wake = end;
        for (const auto &link : links) {
            for (Direction *direction : {&link->up, &link->down}) {
                const short read = direction->ended || direction->full() ? 0 : POLLIN;
                const bool due = !direction->waiting.empty() && direction->waiting.front().due <= Clock::now();
                watched.push_back({direction->from, read, 0});
                watched.push_back({direction->to, short(due ? POLLOUT : 0), 0});
                if (!direction->waiting.empty() && !due) // what is due waits for the far side to take it
                    wake = std::min(wake, direction->waiting.front().due);
            }
        }
        const long long wait = std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now()).count(), 0, 1000000000LL);
        const timespec timeout{static_cast<time_t>(wait / 1000000000LL), static_cast<long>(wait % 1000000000LL)};
        const int ready = ::ppoll(watched.data(), watched.size(), &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            break;

        if (watched[0].revents & POLLIN) {
            for (;;) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    break;
                auto link = std::make_unique<Link>();
                link->client = client;
                link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in target = loopback(static_cast<int>(to));
                // A loopback connect completes at once, or is refused at once.
                if (link->server < 0 ||
                    ::connect(link->server, reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0)
                    continue; // the client sees its connection closed
                setNonBlocking(client);
                setNonBlocking(link->server);
                link->up = {client, link->server, {}, 0, false, false, Clock::now() + 2 * delay};
                link->down = {link->server, client, {}, 0, false, false, {}};
                links.push_back(std::move(link));
                if (links.size() >= kMaxConnections)
                    break;
            }
        }
        for (auto &link : links) {
            for (Direction *direction : {&link->up, &link->down})
                if (!readInto(*direction, delay) || !sendDue(*direction))
                    link->broken = true;
        }
        links.erase(std::remove_if(links.begin(), links.end(),
                                   [](const std::unique_ptr<Link> &link) {
                                       return link->broken || (link->up.done && link->down.done);
                                   }),
                    links.end());
    }
    links.clear();
    ::close(listener);
    return 0;
}
