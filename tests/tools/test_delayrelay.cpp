// The delaying relay: bytes arrive intact, in order and not before their delay, both ways; it ends when told to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Port and address are stored in network byte order. Port 0 lets the system choose a free port
// when the address is bound.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on a free loopback port.
struct Listener {
    // The port stays 0 if a step of the setup fails, which the tests check before going on.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        // The order matters: getsockname can name the chosen port only after bind, and it writes
        // that port over the 0 in `address`.
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// The relay as a process of its own, with the port it names on its first line.
struct Relay {
    // -1 means there is no child to wait for or to kill.
    pid_t pid = -1;
    int port = 0;

    // Returns once the relay has printed its first line or closed its output. The port stays 0 if
    // that line does not name one, as when the relay refuses its arguments.
    explicit Relay(const std::vector<std::string> &arguments) {
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char *> argv{const_cast<char *>(TESSARON_DELAYRELAY)};
            for (const std::string &argument : arguments)
                argv.push_back(const_cast<char *>(argument.c_str()));
            argv.push_back(nullptr);
            ::execv(TESSARON_DELAYRELAY, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own copy of the write end, so fgets sees the end of the output
        // if the relay exits without printing; with the copy open it would wait forever.
        FILE *lines = ::fdopen(out[0], "r");
        char line[256] = {};
        if (lines && std::fgets(line, sizeof line, lines))
            std::sscanf(line, "Relaying 127.0.0.1:%d", &port);
        if (lines)
            std::fclose(lines);
    }
    // Waits for the relay to end and gives its exit status (-1 if a signal ended it).
    int wait() {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        // Once reaped, the process number may be given to another process, so it is forgotten here
        // and the destructor will not signal it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Ends a relay that is still running when a failed assertion leaves the test early, and reaps
    // it.
    ~Relay() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait();
        }
    }
};

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// Reads until the peer closes; `first` is when the first byte came.
std::string readAll(int fd, Clock::time_point &first) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly close and a negative value an error; both end the reading with what has
        // arrived so far.
        if (got <= 0)
            return bytes;
        if (bytes.empty())
            first = Clock::now();
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

bool sendAll(int fd, const std::string &bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error instead of a SIGPIPE that would end the test program.
        const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        sent += static_cast<std::size_t>(put);
    }
    return true;
}

TEST(DelayRelay, DelaysEveryByteBothWaysIntactAndInOrder) {
    constexpr auto delay = 150ms;
    Listener upstream;
    ASSERT_GT(upstream.port, 0);
    Relay relay({"--to", std::to_string(upstream.port), "--delay", "150", "--for", "120"});
    ASSERT_GT(relay.port, 0);

    // More each way than the relay holds for one direction (1 MiB): it must pause reading, not drop.
    const std::string request = randomBytes(3 << 20, 1), answer = randomBytes(2 << 20, 2);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = loopback(relay.port);
    // Taken before connect, so the delayed connection setup counts too: the first byte is due
    // upstream no earlier than 3 * 150 = 450 ms after this.
    const Clock::time_point connected = Clock::now();
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
    // Writing needs its own thread: the relay stops reading when full, so 3 MiB cannot all leave
    // before the other end reads. The shutdown then lets readAll finish.
    std::thread writer([&] {
        sendAll(client, request);
        ::shutdown(client, SHUT_WR);
    });
    const int server = ::accept(upstream.fd, nullptr, nullptr);
    ASSERT_GE(server, 0);
    Clock::time_point firstUp{}, firstDown{};
    const std::string arrived = readAll(server, firstUp);
    writer.join();
    EXPECT_TRUE(arrived == request) << arrived.size() << " bytes arrived of " << request.size();
    // The connection's own round trip, then the way there.
    EXPECT_GE(firstUp - connected, 3 * delay);

    // The clock is read before the reply starts, so the measured time cannot come out shorter than
    // the real one.
    const Clock::time_point answered = Clock::now();
    std::thread replier([&] {
        sendAll(server, answer);
        ::close(server);
    });
    const std::string back = readAll(client, firstDown);
    replier.join();
    EXPECT_TRUE(back == answer) << back.size() << " bytes came back of " << answer.size();
    EXPECT_GE(firstDown - answered, delay);
    ::close(client);

    ::kill(relay.pid, SIGTERM);
    // A status of 0 shows that the relay handled SIGTERM and exited normally; being ended by the
    // signal would give -1.
    EXPECT_EQ(relay.wait(), 0);
}

TEST(DelayRelay, EndsByItselfAndRefusesWrongUse) {
    Listener upstream;
    Relay bounded({"--to", std::to_string(upstream.port), "--delay", "0", "--for", "1"});
    ASSERT_GT(bounded.port, 0);
    EXPECT_EQ(bounded.wait(), 0);

    // A port of 0, too long a delay, a missing --delay and an unknown flag must each end with 2,
    // distinct from the 127 of a failed execv.
    for (const std::vector<std::string> &arguments : std::vector<std::vector<std::string>>{
             {"--to", "0", "--delay", "5"}, {"--to", "80", "--delay", "20000"}, {"--to", "80"}, {"--frob", "1"}}) {
        Relay refused(arguments);
        EXPECT_EQ(refused.port, 0);
        EXPECT_EQ(refused.wait(), 2);
    }
}

} // namespace
