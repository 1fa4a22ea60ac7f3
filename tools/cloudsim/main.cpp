// tessaron-cloudsim: the local cloud simulator as a standalone HTTPS server.
#include "cloudsim/cloudsimulator.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// Set by the signal handler and polled by the loop at the end of main. `volatile
// std::sig_atomic_t` is the type that standard C++ lets a handler write while the main program
// reads it.
volatile std::sig_atomic_t g_stop = 0;

// Only raises the flag, since very little is allowed inside a signal handler. The actual shutdown
// runs in main once its loop sees the flag.
void onSignal(int) {
    g_stop = 1;
}

void usage() {
    std::cout << "Usage: tessaron-cloudsim --cert FILE --key FILE [options]\n"
                 "  --address ADDR     address to listen on (default 127.0.0.1)\n"
                 "  --port N           port (default 8443; 0 picks a free one)\n"
                 "  --cert FILE        server certificate, PEM\n"
                 "  --key FILE         its private key, PEM\n"
                 "  --seed FILE        users and handsets from a JSON file\n"
                 "  --generate U,H     U made-up users and H handsets (default 120,40 without --seed)\n"
                 "  --latency MS       every answer waits MS milliseconds first, like a distant cloud\n"
                 "  --rate-limit N     act on at most N requests within any one second; past that, 429 Too\n"
                 "                     Many Requests with Retry-After: 1, doing nothing\n"
                 "  --busy-every K     answer every K-th request 503 Service Unavailable with Retry-After: 1,\n"
                 "                     doing nothing\n"
                 "  --requests-per-connection N\n"
                 "                     a connection carries at most N requests (default 100; 0: no limit)\n"
                 "  --cloud NAME       cloud name served (default acme)\n"
                 "  --domain DOMAIN    service domain (default: the build's)\n"
                 "  --token-file FILE  accept only the token held in this file (default: any token)\n"
                 "  --log FILE         append every request as one JSON line, secrets masked\n"
                 "  --answer PATH STATUS FILE\n"
                 "                     answer every request to PATH (without its query) with STATUS and the bytes\n"
                 "                     of FILE, whatever the request; may be given for several paths\n";
}

} // namespace

// Reads the options from left to right, fills the simulator with data and scripted answers, then
// serves until SIGINT or SIGTERM. A repeated option overrides the earlier one, except `--answer`,
// which adds up. The exit status is 0 after a signal or `--help`, 1 when setting up or serving
// throws, and 2 for a bad command line.
int main(int argc, char **argv) {
    CloudSimulatorOptions options;
    options.port = 8443;
    std::string seed;
    std::string generate;
    std::vector<std::pair<std::string, ScriptedAnswer>> answers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current option and moves `i` onto it, so the loop does not
        // read it as an option. With `--cert a.pem` at positions 1 and 2, it returns `a.pem` and
        // the loop goes on at 3. Each call consumes one argument, so call it exactly once per
        // expected value.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // A whole number from 0 to 1,000,000; anything else ends the program.
        const auto number = [&]() -> int {
            const std::string text = value();
            // The limit of seven characters keeps `std::stoi` below from overflowing, which would
            // throw outside the try block. A sign is not a digit, so "-5" is refused, while
            // "0000005" passes as 5.
            const bool digits = !text.empty() && text.size() <= 7 &&
                                std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
            if (!digits || std::stoi(text) > 1000000) {
                std::cerr << arg << " needs a whole number from 0 to 1000000, not \"" << text << "\"\n";
                std::exit(2);
            }
            return std::stoi(text);
        };
        if (arg == "--address")
            options.address = value();
        else if (arg == "--port")
            options.port = std::atoi(value().c_str());
        else if (arg == "--cert")
            options.certFile = value();
        else if (arg == "--key")
            options.keyFile = value();
        else if (arg == "--seed")
            seed = value();
        else if (arg == "--generate")
            generate = value();
        else if (arg == "--cloud")
            options.cloud = value();
        else if (arg == "--domain")
            options.domain = value();
        else if (arg == "--token-file") {
            std::ifstream in(value());
            std::getline(in, options.token);
            // A file that cannot be opened also ends up here, as the token then stays empty. Going
            // on would be wrong: an empty token in the options means that any non-empty token is
            // accepted.
            if (options.token.empty()) {
                std::cerr << "the token file holds no token\n";
                return 2;
            }
        } else if (arg == "--latency")
            options.latency = std::chrono::milliseconds(number());
        else if (arg == "--rate-limit")
            options.rateLimit = number();
        else if (arg == "--busy-every")
            options.busyEvery = number();
        else if (arg == "--requests-per-connection")
            options.requestsPerConnection = number();
        else if (arg == "--log")
            options.logFile = value();
        else if (arg == "--answer") {
            ScriptedAnswer answer;
            // Three separate statements fix the order PATH, STATUS, FILE. As arguments of a single
            // function call they could be evaluated in any order.
            const std::string path = value();
            const std::string status = value();
            const std::string file = value();
            // Exactly three digits also means that `std::stoi` below cannot throw.
            if (status.size() != 3 ||
                !std::all_of(status.begin(), status.end(), [](unsigned char c) { return std::isdigit(c); })) {
                std::cerr << "--answer needs a status of three digits, not \"" << status << "\"\n";
                return 2;
            }
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::cerr << "cannot read the answer file " << file << "\n";
                return 2;
            }
            answer.status = std::stoi(status);
            // The whole file is read once, here, so later changes to it do not show in the
            // answers.
            answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            answers.emplace_back(path, std::move(answer));
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "unknown option " << arg << "\n";
            usage();
            return 2;
        }
    }
    if (options.certFile.empty() || options.keyFile.empty()) {
        usage();
        return 2;
    }

    try {
        CloudSimulator simulator(options);
        if (!seed.empty())
            simulator.loadSeed(seed);
        // Made-up data is added when asked for, or when there is no seed file. So `--seed` alone
        // adds none, and `--seed` with `--generate` uses both, the seed first.
        if (!generate.empty() || seed.empty()) {
            int users = 120, handsets = 40;
            if (!generate.empty()) {
                const auto comma = generate.find(',');
                // "5,3" gives 5 users and 3 handsets. Without a comma, `substr` takes the whole
                // text, so "50" gives 50 users and no handsets.
                users = std::atoi(generate.substr(0, comma).c_str());
                handsets = comma == std::string::npos ? 0 : std::atoi(generate.substr(comma + 1).c_str());
            }
            simulator.generate(users, handsets);
        }
        for (auto &[path, answer] : answers)
            simulator.answerPath(path, std::move(answer));
        // Installed before the server starts, so a signal that arrives during the start is not
        // lost: the loop below then ends at once and the server is stopped in the normal way.
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        simulator.start();
        // Printed only after `start()`, because with port 0 the real port is not known earlier.
        // `std::endl` flushes, so a script reading the output through a pipe gets the line right
        // away.
        std::cout << "Serving " << simulator.restHost() << " and " << simulator.xmlHost() << " on " << options.address
                  << ":" << simulator.port() << std::endl;
        // Polls because a handler cannot safely notify a condition variable. A signal is noticed
        // within about 200 ms.
        while (!g_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        simulator.stop();
    } catch (const std::exception &error) {
        std::cerr << "tessaron-cloudsim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
