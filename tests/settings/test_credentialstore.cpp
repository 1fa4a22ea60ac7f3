// Tests of the QtKeychain credential store against the Secret Service of the test session (gnome-keyring).
#include "settings/credentialstore.h"
#include "settings/settingserror.h"
#include "tests/settings/keyringtools.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <string>

namespace {

// Writes secrets through the system's credential store and reads them back both by the store
// itself and by a separate look-up in the session's keyring. One application object serves the
// whole suite, while each test gets a store of its own. No test deletes what it wrote, so the
// entry names have to keep processes apart.
class CredentialStoreTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static, because QCoreApplication refers to argc and argv for as long as it lives, which
        // is well past the end of this function.
        static int argc = 1;
        static char name[] = "settings_credentialstore";
        static char *argv[] = {name, nullptr};
        s_app = std::make_unique<QCoreApplication>(argc, argv);
    }
    static void TearDownTestSuite() { s_app.reset(); }

    // Entries of this process only, so that other suites of the same session do not interfere.
    static std::string entry(const std::string &name) {
        return "test." + std::to_string(QCoreApplication::applicationPid()) + "." + name;
    }

    std::unique_ptr<CredentialStore> m_store = makeSystemCredentialStore();
    static std::unique_ptr<QCoreApplication> s_app;
};

std::unique_ptr<QCoreApplication> CredentialStoreTest::s_app;

TEST_F(CredentialStoreTest, StoresUnderTheGroupAndReplacesTheEntry) {
    const std::string name = entry("replace");
    m_store->write(name, "made-up-first");
    EXPECT_EQ(keyringLookup(name), "made-up-first");

    m_store->write(name, "made-up-second \u00e9\U0001F600");
    EXPECT_EQ(keyringLookup(name), "made-up-second \u00e9\U0001F600");
    const SecretLookup stored = m_store->read(name);
    EXPECT_EQ(stored.outcome(), SecretLookup::Outcome::Found);
    EXPECT_EQ(stored.secret(), "made-up-second \u00e9\U0001F600");
    // Two writes, still one item: the second replaced the secret and did not add another beside
    // it.
    EXPECT_EQ(keyringItemCount(name), 1);
}

TEST_F(CredentialStoreTest, MissingEntryIsNotFoundAndEmptySecretIsFound) {
    const SecretLookup missing = m_store->read(entry("never-written"));
    EXPECT_EQ(missing.outcome(), SecretLookup::Outcome::NotFound) << missing.errorText();

    const std::string name = entry("empty");
    m_store->write(name, "");
    EXPECT_EQ(keyringItemCount(name), 1);
    // Only the outcome tells an empty secret from an absent one, so it is checked before the text.
    const SecretLookup empty = m_store->read(name);
    EXPECT_EQ(empty.outcome(), SecretLookup::Outcome::Found);
    EXPECT_EQ(empty.secret(), "");
}

} // namespace
