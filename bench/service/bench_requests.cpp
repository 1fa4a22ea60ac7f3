// 1,000 sequential user POSTs to the local simulator through our request layer, and through python3-requests.
#include "cloudsim/cloudsimulator.h"
#include "service/httpclient.h"
#include "service/requestlayer.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/resource.h>

namespace {

const char kToken[] = "bench-made-up-token";

std::string platformCaFile() {
    CURL *probe = curl_easy_init();
    char *path = nullptr;
    std::string result;
    if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path)
        result = path;
    curl_easy_cleanup(probe);
    return result.empty() ? "/etc/ssl/certs/ca-certificates.crt" : result;
}

int countCertificates(const std::string &path) {
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0;
    return count;
}

// Processor time of the calling thread only: the simulator answers on threads of its own in this process.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Requests per second that sequential verified requests on fresh connections must reach.
constexpr double kGoalRequestsPerSecond = 400;

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_requests DATA_DIR PYTHON_SCRIPT [COUNT]\n";
        return 2;
    }
    const std::string data = argv[1];
    const std::string script = argv[2];
    const int count = argc > 3 ? std::atoi(argv[3]) : 1000;

    CloudSimulatorOptions options;
    options.certFile = data + "/server.pem";
    options.keyFile = data + "/server.key";
    options.token = kToken;
    CloudSimulator sim(options);
    sim.start();

    // The platform store plus the test authority, as one bundle for the Python client.
    const std::string platform = platformCaFile();
    const std::string bundle = "/tmp/tessaron-bench-ca-" + std::to_string(sim.port()) + ".pem";
    {
        std::ofstream out(bundle, std::ios::binary);
        std::ifstream a(platform, std::ios::binary), b(data + "/ca.pem", std::ios::binary);
        out << a.rdbuf() << "\n" << b.rdbuf();
    }
    std::cout << "CA store: " << platform << " (" << countCertificates(platform) << " certificates) + test CA\n";

    HttpClient client({{}, data + "/ca.pem", sim.connectTo()});

    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadSeconds();
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        RequestSettings settings;
        settings.token = kToken;
        nlohmann::ordered_json body;
        body["username"] = "bench" + std::to_string(i) + "@example.com";
        body["firstName"] = "Bench";
        body["lastName"] = "User";
        body["email"] = body["username"];
        body["roles"] = nlohmann::ordered_json::array({"USER"});
        body["deviceGroups"] = nlohmann::ordered_json::array({"Lab A"});
        body["enabled"] = "True";
        body["tempPassword"] = "False";
        body["isIdpUser"] = "False";
        body["idpUsername"] = "nan";
        body["password"] = "Made-up-pw-1";
        const RequestOutcome outcome = sendRequest(
            client, makeRequest(RequestCall::PostWithData, sim.baseUri() + "api/v1/users", std::move(body), settings),
            [](const std::string &) {});
        ok += outcome.verdict == Verdict::Accepted;
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double oursCpu = threadSeconds() - cpuStart;
    std::printf("ours:   %d requests (%d succeeded) in %.2f s = %.0f requests/s; processor %.2f s = %.2f ms a request "
                "(client thread)\n",
                count, ok, ours, count / ours, oursCpu, 1000 * oursCpu / count);
    std::fflush(stdout);

    const std::string command = "/usr/bin/python3 " + script + " --port " + std::to_string(sim.port()) + " --host " +
                                sim.restHost() + " --ca " + bundle + " --token " + kToken + " --count " +
                                std::to_string(count);
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pipe ? pclose(pipe) : -1;
    std::remove(bundle.c_str());
    double pythonSeconds = 0;
    int pythonOk = 0;
    std::istringstream(output) >> pythonOk >> pythonSeconds;
    if (status != 0 || pythonSeconds <= 0) {
        std::cerr << "the Python client failed: " << output << "\n";
        return 1;
    }
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const double pythonCpu = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                             static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    std::printf("python: %d requests (%d succeeded) in %.2f s = %.0f requests/s; processor %.2f s (whole process)\n",
                count, pythonOk, pythonSeconds, count / pythonSeconds, pythonCpu);
    std::printf("ratio:  %.1f x\n", (count / ours) / (count / pythonSeconds));
    std::printf("goal:   >= %.0f requests/s: %s (%.0f)\n", kGoalRequestsPerSecond,
                count / ours >= kGoalRequestsPerSecond ? "met" : "NOT met", count / ours);
    return ok == count && pythonOk == count ? 0 : 1;
}
