// tessaron-cloudsim: the local cloud simulator as a standalone HTTPS server.
#include "cloudsim/cloudsimulator.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

volatile std::sig_atomic_t g_stop = 0;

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
                 "  --cloud NAME       cloud name served (default acme)\n"
                 "  --domain DOMAIN    service domain (default: the build's)\n"
                 "  --token-file FILE  accept only the token held in this file (default: any token)\n"
                 "  --log FILE         append every request as one JSON line, secrets masked\n";
}

} // namespace

int main(int argc, char **argv) {
    CloudSimulatorOptions options;
    options.port = 8443;
    std::string seed;
    std::string generate;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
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
            if (options.token.empty()) {
                std::cerr << "the token file holds no token\n";
                return 2;
            }
        } else if (arg == "--latency")
            options.latency = std::chrono::milliseconds(std::atoi(value().c_str()));
        else if (arg == "--log")
            options.logFile = value();
        else if (arg == "--help" || arg == "-h") {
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
        if (!generate.empty() || seed.empty()) {
            int users = 120, handsets = 40;
            if (!generate.empty()) {
                const auto comma = generate.find(',');
                users = std::atoi(generate.substr(0, comma).c_str());
                handsets = comma == std::string::npos ? 0 : std::atoi(generate.substr(comma + 1).c_str());
            }
            simulator.generate(users, handsets);
        }
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        simulator.start();
        std::cout << "Serving " << simulator.restHost() << " and " << simulator.xmlHost() << " on " << options.address
                  << ":" << simulator.port() << std::endl;
        while (!g_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        simulator.stop();
    } catch (const std::exception &error) {
        std::cerr << "tessaron-cloudsim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
