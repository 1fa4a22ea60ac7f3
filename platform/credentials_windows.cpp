// The Windows Credential Manager through the wincred API.
#include "platform/credentials.h"

#include "platform/files.h"
#include "platform/widetext.h"

#include <windows.h>

#include <wincred.h>

namespace platform {

// Moves secrets between std::string and the Credential Manager as raw bytes with an explicit
// length, so embedded nulls survive. The buffers used for the transfer are wiped before release,
// while the caller's own string is left as it is.
CredentialOutcome readCredential(const std::string &target, std::string &secret, std::string &error) {
    CREDENTIALW *credential = nullptr;
    if (!CredReadW(widen(target).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        // A missing credential is an ordinary answer, so error stays untouched.
        if (GetLastError() == ERROR_NOT_FOUND)
            return CredentialOutcome::NotFound;
        error = errorText(lastError());
        return CredentialOutcome::Failed;
    }
    secret.assign(reinterpret_cast<const char *>(credential->CredentialBlob), credential->CredentialBlobSize);
    // Wiped while the block is still ours; after CredFree it may not be touched.
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return CredentialOutcome::Found;
}

bool writeCredential(const std::string &target, const std::string &secret, std::string &error) {
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
        error = "the secret is longer than the Credential Manager keeps";
        return false;
    }
    std::wstring name = widen(target);
    std::wstring user = L"Tessaron Utility";
    // The structure wants a writable pointer, and this copy can be wiped without changing the
    // caller's secret.
    std::string blob = secret;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool written = CredWriteW(&credential, 0) != 0;
    if (!written)
        error = errorText(lastError());
    SecureZeroMemory(blob.data(), blob.size());
    return written;
}

} // namespace platform
