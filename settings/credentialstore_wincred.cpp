// The credential store of the platform on Windows: the Credential Manager, each entry a generic credential named
// "Tessaron Utility/<entry>".
#include "settings/credentialstore.h"

#include "platform/credentials.h"
#include "settings/settingserror.h"

namespace {

const std::string kGroup = "Tessaron Utility";

class CredentialManagerStore : public CredentialStore {
public:
    SecretLookup read(const std::string &entry) override {
        std::string secret;
        std::string error;
        switch (platform::readCredential(kGroup + "/" + entry, secret, error)) {
        case platform::CredentialOutcome::Found:
            return SecretLookup::found(std::move(secret));
        case platform::CredentialOutcome::NotFound:
            return SecretLookup::notFound();
        case platform::CredentialOutcome::Failed:
            break;
        }
        return SecretLookup::failed(error);
    }

    void write(const std::string &entry, const std::string &secret) override {
        std::string error;
        if (!platform::writeCredential(kGroup + "/" + entry, secret, error))
            throw SettingsError("Cannot store " + entry + " in the credential store: " + error);
    }
};

} // namespace

std::unique_ptr<CredentialStore> makeSystemCredentialStore() {
    return std::make_unique<CredentialManagerStore>();
}
