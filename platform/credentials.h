// The Windows Credential Manager: generic credentials of the user, read and written whole.
#pragma once

#include <string>

namespace platform {

enum class CredentialOutcome { Found, NotFound, Failed };

// Reads the secret of the generic credential named target; on Failed, error holds the system's reason.
CredentialOutcome readCredential(const std::string &target, std::string &secret, std::string &error);
// Stores the secret under target for this user on this machine, replacing an earlier one; false with the reason.
bool writeCredential(const std::string &target, const std::string &secret, std::string &error);

} // namespace platform
