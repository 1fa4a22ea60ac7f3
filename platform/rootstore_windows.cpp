// The Windows root store (the user's view of "ROOT", which includes the machine's), as libcurl's
// CURLSSLOPT_NATIVE_CA reads it.
#include "platform/rootstore.h"

#include "platform/files.h"
#include "platform/widetext.h"

#include <windows.h>

#include <wincrypt.h>

namespace platform {

bool hasSystemRootStore() {
    return true;
}

std::vector<std::string> systemRootCertificates(std::string &error) {
    std::vector<std::string> certificates;
    const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) {
        error = "cannot open the Windows root store (" + errorText(lastError()) + ")";
        return certificates;
    }
    const CERT_CONTEXT *certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        if (certificate->dwCertEncodingType & X509_ASN_ENCODING)
            certificates.emplace_back(reinterpret_cast<const char *>(certificate->pbCertEncoded),
                                      certificate->cbCertEncoded);
    }
    CertCloseStore(store, 0);
    return certificates;
}

} // namespace platform
