// Placeholder until the keychain-backed store lands.
#include "settings/credentialstore.h"

namespace {
class NullStore : public CredentialStore {
public:
    std::optional<std::string> read(const std::string &) override { return std::nullopt; }
    void write(const std::string &, const std::string &) override {}
};
} // namespace

std::unique_ptr<CredentialStore> makeSystemCredentialStore() { return std::make_unique<NullStore>(); }
