// The command-line program tessaron: its commands over the operations, with the parts a test may give.
#pragma once

#include "service/httpclient.h"

#include <functional>
#include <memory>

class CredentialStore;

// What the program is made with. The program's own main gives the defaults; only tests give others.
struct CliParts {
    HttpClientOptions clientOptions;
    // The credential store; unset: the platform's.
    std::function<std::unique_ptr<CredentialStore>()> makeStore;
};

// Runs one command line and returns the exit status.
int runTessaron(int argc, char **argv, const CliParts &parts);
