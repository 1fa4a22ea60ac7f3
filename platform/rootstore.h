// The system's own store of trusted root certificates, where it has one apart from a CA bundle file (Windows).
#pragma once

#include <string>
#include <vector>

namespace platform {

// True where the system keeps its roots in a store of its own rather than the CA bundle that libcurl names.
bool hasSystemRootStore();
// The certificates of that store, each in DER form; sets error when the store cannot be opened.
std::vector<std::string> systemRootCertificates(std::string &error);

} // namespace platform
