// A credential store in memory, which keeps a test's secrets away from the session's keyring and can be told to
// fail like an unreachable or refusing store.
#pragma once

#include "settings/credentialstore.h"
#include "settings/settingserror.h"

#include <map>
#include <string>
#include <vector>

class MemoryStore : public CredentialStore {
public:
    SecretLookup read(const std::string &entry) override {
        m_reads.push_back(entry);
        if (const auto failure = m_readFailures.find(entry); failure != m_readFailures.end())
            return SecretLookup::failed(failure->second);
        const auto found = m_entries.find(entry);
        return found == m_entries.end() ? SecretLookup::notFound() : SecretLookup::found(found->second);
    }
    void write(const std::string &entry, const std::string &secret) override {
        if (const auto failure = m_writeFailures.find(entry); failure != m_writeFailures.end())
            throw SettingsError("Cannot store " + entry + " in the credential store: " + failure->second);
        m_entries[entry] = secret;
    }

    // From now on, reading or writing the entry fails with the store's error text.
    void failReading(const std::string &entry, const std::string &errorText) { m_readFailures[entry] = errorText; }
    void failWriting(const std::string &entry, const std::string &errorText) { m_writeFailures[entry] = errorText; }

    const std::map<std::string, std::string> &entries() const { return m_entries; }
    // Every entry read, in order.
    const std::vector<std::string> &reads() const { return m_reads; }

private:
    std::vector<std::string> m_reads;
    std::map<std::string, std::string> m_entries;
    std::map<std::string, std::string> m_readFailures;
    std::map<std::string, std::string> m_writeFailures;
};
