// A credential store in memory, which keeps a test's secrets away from the session's keyring.
#pragma once

#include "settings/credentialstore.h"

#include <map>
#include <optional>
#include <string>

class MemoryStore : public CredentialStore {
public:
    std::optional<std::string> read(const std::string &entry) override {
        const auto found = m_entries.find(entry);
        return found == m_entries.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    void write(const std::string &entry, const std::string &secret) override { m_entries[entry] = secret; }

private:
    std::map<std::string, std::string> m_entries;
};
