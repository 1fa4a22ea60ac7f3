// Real peers for the service tests: the cloud simulator with the test certificates, and tinyproxy.
#pragma once

#include "cloudsim/cloudsimulator.h"

#include <memory>
#include <string>
#include <sys/types.h>

// A file of tests/data/service (certificates and keys made by make-certs.sh).
std::string serviceTestFile(const std::string &name);

// A simulator on a free loopback port, serving the test CA's certificate (or, with trusted false, a
// self-signed one that no client trusts).
std::unique_ptr<CloudSimulator> startTestSimulator(CloudSimulatorOptions options = {}, bool trusted = true);

// A tinyproxy on a free loopback port with a generated configuration, stopped by the destructor.
// With a user name, it asks for BasicAuth (tinyproxy takes only letters, digits and "._-" there).
class TinyProxy {
public:
    explicit TinyProxy(const std::string &user = {}, const std::string &password = {});
    ~TinyProxy();
    TinyProxy(const TinyProxy &) = delete;
    TinyProxy &operator=(const TinyProxy &) = delete;

    int port() const { return m_port; }
    // Everything tinyproxy has logged so far.
    std::string log() const;

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};
