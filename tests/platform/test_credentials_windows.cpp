// The Windows Credential Manager body of the credential store, under Wine's Credential Manager.
#include "platform/credentials.h"
#include "settings/credentialstore.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(CredentialManager, AStoredSecretReadsBackWholeAndAnotherEntryIsNotFound) {
    std::random_device seed;
    // The random number keeps entries left by earlier runs out of the way: the test removes none,
    // and the first read expects NotFound.
    const std::string entry = "test entry " + std::to_string(seed());
    const auto store = makeSystemCredentialStore();
    EXPECT_EQ(store->read(entry).outcome(), SecretLookup::Outcome::NotFound);

    // The explicit length keeps the NUL in the string; built from the bare literal, it would end
    // there.
    const std::string secret = std::string("tök€n with a NUL \0 inside", 27);
    store->write(entry, secret);
    const SecretLookup found = store->read(entry);
    ASSERT_TRUE(found.isFound()) << found.errorText();
    EXPECT_EQ(found.secret(), secret);

    store->write(entry, "replaced");
    EXPECT_EQ(store->read(entry).secret(), "replaced");
    // A longer name that begins with a stored one finds nothing.
    EXPECT_EQ(store->read(entry + " other").outcome(), SecretLookup::Outcome::NotFound);
}

TEST(CredentialManager, TheEntryIsAGenericCredentialOfTheGroup) {
    const auto store = makeSystemCredentialStore();
    store->write("group check", "s3cret");
    std::string secret;
    std::string error;
    // Reads past the store by the full name, so a change in how the store joins group and entry
    // shows even while its own reads and writes agree.
    EXPECT_EQ(platform::readCredential("Tessaron Utility/group check", secret, error),
              platform::CredentialOutcome::Found)
        << error;
    EXPECT_EQ(secret, "s3cret");
}

} // namespace
