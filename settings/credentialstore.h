// The platform's credential store behind a small interface, so the settings code does not see QtKeychain.
#pragma once

#include <memory>
#include <optional>
#include <string>

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The text stored under the entry, or nothing when there is none or it cannot be read.
    virtual std::optional<std::string> read(const std::string &entry) = 0;
    // Stores the text, replacing an earlier entry; throws SettingsError when the store refuses it.
    virtual void write(const std::string &entry, const std::string &secret) = 0;
};

// The store of the platform (the Secret Service on Linux), under the group "Tessaron Utility".
std::unique_ptr<CredentialStore> makeSystemCredentialStore();
