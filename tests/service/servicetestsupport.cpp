// Real peers for the service tests: the cloud simulator with the test certificates, and tinyproxy.
#include "tests/service/servicetestsupport.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Port and address go in network byte order. Port 0 leaves the choice to the system when the
// address is bound.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds to port 0, asks which port the system chose and closes the socket again. The port is not
// reserved after that: another process can take it before the caller does, which is why TinyProxy
// makes several attempts.
int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    close(fd);
    return ntohs(address.sin_port);
}

// Tells whether something listens on the port by connecting once and hanging up.
bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

std::string serviceTestFile(const std::string &name) {
    return std::string(TESSARON_SERVICE_TEST_DATA) + "/" + name;
}

// Address, port, certificate and key are overwritten whatever the caller set; the other options
// pass through. The simulator is already started when it is returned.
std::unique_ptr<CloudSimulator> startTestSimulator(CloudSimulatorOptions options, bool trusted) {
    options.address = "127.0.0.1";
    options.port = 0;
    options.certFile = serviceTestFile(trusted ? "server.pem" : "untrusted.pem");
    options.keyFile = serviceTestFile(trusted ? "server.key" : "untrusted.key");
    auto simulator = std::make_unique<CloudSimulator>(options);
    simulator->start();
    return simulator;
}

TinyProxy::TinyProxy(const std::string &user, const std::string &password) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tessaron-tinyproxy-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot make a directory for tinyproxy");
    m_dir = pattern;
    // Each attempt takes a new port and writes the configuration anew; m_pid stays negative until
    // a proxy answers.
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
        m_port = freeLoopbackPort();
        {
            // The inner block closes the stream, so the configuration is complete on the disk
            // before the child reads it.
            std::ofstream conf(m_dir + "/tinyproxy.conf");
            conf << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Connect\n";
            if (!user.empty())
                conf << "BasicAuth " << user << " " << password << "\n";
        }
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string logPath = m_dir + "/tinyproxy.log";
            freopen(logPath.c_str(), "a", stdout);
            freopen(logPath.c_str(), "a", stderr);
            const std::string conf = m_dir + "/tinyproxy.conf";
            // With -d tinyproxy stays in the foreground, so the forked process is the one that the
            // destructor stops. execlp returns only when it fails.
            execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char *>(nullptr));
            // _exit skips the exit handlers and stdio buffers copied from the test process.
            _exit(127);
        }
        // Up to 100 tries 50 ms apart, so about 5 s for each attempt.
        for (int i = 0; i < 100; ++i) {
            if (accepts(m_port)) {
                m_pid = pid;
                break;
            }
            int status = 0;
            // WNOHANG makes this a poll: it gives 0 while the child still runs.
            if (waitpid(pid, &status, WNOHANG) == pid)
                break; // it exited (port taken, or not installed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (m_pid < 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    if (m_pid < 0)
        throw std::runtime_error("tinyproxy did not start (is it installed? see scripts/setup.sh)");
}

TinyProxy::~TinyProxy() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Waits until the proxy is gone, so it no longer writes to the folder; rmdir below removes
        // only an empty one.
        waitpid(m_pid, nullptr, 0);
    }
    std::remove((m_dir + "/tinyproxy.conf").c_str());
    std::remove((m_dir + "/tinyproxy.log").c_str());
    rmdir(m_dir.c_str());
}

// Reads the file afresh on each call; without a log file the result is empty.
std::string TinyProxy::log() const {
    std::ifstream in(m_dir + "/tinyproxy.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
