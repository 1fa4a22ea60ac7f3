// On POSIX systems the roots are the CA bundle that libcurl names.
#include "platform/rootstore.h"

namespace platform {

bool hasSystemRootStore() {
    return false;
}

std::vector<std::string> systemRootCertificates(std::string &) {
    return {};
}

} // namespace platform
