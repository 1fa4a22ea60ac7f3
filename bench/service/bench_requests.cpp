// 1,000 sequential user POSTs to the local simulator through our request layer, and through python3-requests.
#include "cloudsim/cloudsimulator.h"
#include "service/httpclient.h"
#include "service/requestlayer.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const char kToken[] = "bench-made-up-token";

// Asks libcurl for its default CA file and falls back to a fixed path if there is no handle, the
// query fails or the answer is empty. The path is copied into a string before the handle is
// released; cleaning up a null handle does nothing.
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
    // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
    // A file that cannot be opened yields no lines and so a count of 0.
    for (std::string line; std::getline(in, line);)
        count += line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0;
    return count;
}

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
    // The simulator's port in the name keeps the bundles of two runs going on at the same time
    // apart.
    const std::string bundle = "/tmp/tessaron-bench-ca-" + std::to_string(sim.port()) + ".pem";
    {
        // The enclosing block closes these streams, so the bundle is completely written before the
        // Python client opens it. The line break between the parts keeps the first line of the
        // test authority from joining an unfinished last line of the store.
        std::ofstream out(bundle, std::ios::binary);
        std::ifstream a(platform, std::ios::binary), b(data + "/ca.pem", std::ios::binary);
        out << a.rdbuf() << "\n" << b.rdbuf();
    }
    std::cout << "CA store: " << platform << " (" << countCertificates(platform) << " certificates) + test CA\n";

    HttpClient client({{}, data + "/ca.pem", sim.connectTo()});

    const auto start = std::chrono::steady_clock::now();
    int ok = 0;
    for (int i = 0; i < count; ++i) {
        // Settings and body are made anew for each request, as the body is moved into makeRequest.
        // Building them is part of the measured time.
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
    std::printf("ours:   %d requests (%d succeeded) in %.2f s = %.0f requests/s\n", count, ok, ours, count / ours);
    // Brings out our result before the wait for the Python client begins.
    std::fflush(stdout);

    const std::string command = "/usr/bin/python3 " + script + " --port " + std::to_string(sim.port()) + " --host " +
                                sim.restHost() + " --ca " + bundle + " --token " + kToken + " --count " +
                                std::to_string(count);
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    // Without a pipe the loop is skipped and the status becomes -1, which ends in the failure
    // message below.
    while (pipe && fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    // pclose waits for the client to exit, so the bundle must not be removed before this.
    const int status = pipe ? pclose(pipe) : -1;
    std::remove(bundle.c_str());
    double pythonSeconds = 0;
    int pythonOk = 0;
    // The script has to print its succeeded requests and then its seconds, such as "1000 4.0".
    // Other output leaves the seconds at 0, which the next check refuses before anything is
    // divided by them.
    std::istringstream(output) >> pythonOk >> pythonSeconds;
    if (status != 0 || pythonSeconds <= 0) {
        std::cerr << "the Python client failed: " << output << "\n";
        return 1;
    }
    std::printf("python: %d requests (%d succeeded) in %.2f s = %.0f requests/s\n", count, pythonOk, pythonSeconds,
                count / pythonSeconds);
    // The count cancels out, leaving the Python time over ours: 0.5 s against 4.0 s prints 8.0,
    // and a figure above 1 means that our layer was faster.
    std::printf("ratio:  %.1f x\n", (count / ours) / (count / pythonSeconds));
    return ok == count && pythonOk == count ? 0 : 1;
}
