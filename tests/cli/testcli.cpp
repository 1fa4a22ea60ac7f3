// tessaron as the tests run it: the same program, its HTTP client trusting the test CA and sent to the simulator.
// Built only with the tests and never installed; the program itself has no such switch.
#include "cli/tessaron.h"

#include <cstdlib>
#include <sstream>

int main(int argc, char *argv[]) {
    CliParts parts;
    if (const char *ca = std::getenv("TESSARON_TEST_CA_FILE"))
        parts.clientOptions.extraCaFile = ca;
    if (const char *mapping = std::getenv("TESSARON_TEST_CONNECT_TO")) {
        std::istringstream entries(mapping);
        for (std::string entry; std::getline(entries, entry, ',');)
            parts.clientOptions.connectTo.push_back(entry);
    }
    return runTessaron(argc, argv, parts);
}
