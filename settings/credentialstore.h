// The platform's credential store behind a small interface, so the settings code does not see QtKeychain.
#pragma once

#include <memory>
#include <string>

// What a read of one entry gave: its secret, no such entry, or a store that could not be read (not reachable,
// locked, a prompt refused), with the store's own error text. Only the last is worth telling the user about.
class SecretLookup {
public:
    enum class Outcome { Found, NotFound, Failed };

    static SecretLookup found(std::string secret) { return {Outcome::Found, std::move(secret)}; }
    static SecretLookup notFound() { return {Outcome::NotFound, {}}; }
    static SecretLookup failed(std::string errorText) { return {Outcome::Failed, std::move(errorText)}; }

    Outcome outcome() const { return m_outcome; }
    bool isFound() const { return m_outcome == Outcome::Found; }
    bool isFailed() const { return m_outcome == Outcome::Failed; }
    // The secret when found, else empty.
    const std::string &secret() const { return m_outcome == Outcome::Found ? m_text : empty(); }
    // The store's error text when the read failed, else empty.
    const std::string &errorText() const { return m_outcome == Outcome::Failed ? m_text : empty(); }

private:
    SecretLookup(Outcome outcome, std::string text) : m_outcome(outcome), m_text(std::move(text)) {}
    static const std::string &empty() {
        static const std::string none;
        return none;
    }

    Outcome m_outcome;
    std::string m_text;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual SecretLookup read(const std::string &entry) = 0;
    // Stores the text, replacing an earlier entry; throws SettingsError when the store refuses it.
    virtual void write(const std::string &entry, const std::string &secret) = 0;
};

// The store of the platform (the Secret Service on Linux, the Credential Manager on Windows), under the group
// "Tessaron Utility".
std::unique_ptr<CredentialStore> makeSystemCredentialStore();
