// Tests of loading and saving the form's entries against an in-memory credential store that fails on demand.
#include "settings/formsettings.h"
#include "settings/settingserror.h"
#include "tests/settings/casename.h"
#include "tests/settings/lineends.h"
#include "tests/support/memorystore.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <iterator>
#include <map>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using Entries = std::map<std::string, std::string>;

// Checks what the form's entries become when they are loaded from and saved to a settings file and
// a credential store. Each table row gives the bytes of a file and the state of an in-memory
// store; the test puts the file into a temporary folder of its own, makes one call and compares
// the whole outcome: the form or the file, the store's contents or its record of reads, and the
// error text. The single tests after each table cover files that are absent or cannot be read,
// where the store must stay untouched.
const char kFile[] = "AdminCreds.properties";

// One line per form, so that a table states what it expects at a glance and a mismatch shows the field.
std::string describe(const FormSettings &form) {
    // Flags print as on or off, unlike the True and False of the file, so an expected form cannot
    // be mistaken for file text.
    const auto flag = [](bool on) { return on ? "on" : "off"; };
    // Each field is printed even when empty, so a row also states which fields have to stay blank,
    // as in "host= port=".
    return "url=" + form.url + " token=" + form.token + " proxy=" + flag(form.proxy) + " host=" + form.proxyHost +
           " port=" + form.proxyPort + " cred=" + flag(form.proxyCred) + " user=" + form.proxyUser +
           " password=" + form.proxyPassword;
}

// A temporary folder with room for one settings file. QTemporaryDir removes the folder with its
// contents when the object goes, so rows cannot see each other's files. Nothing exists at file()
// until a test creates it, which lets a test put a directory or a FIFO there instead.
class SettingsFolder {
public:
    std::filesystem::path file() const { return std::filesystem::path(m_dir.path().toStdString()) / kFile; }
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the code under test opens it. Binary mode keeps line ends and Latin-1 bytes as
    // given.
    void write(const std::string &bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }
    std::string read() const {
        // A file that cannot be opened reads as an empty string here, so a comparison with
        // non-empty text also proves that the file exists.
        std::ifstream in(file(), std::ios::binary);
        return withLfLineEnds({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    }

private:
    QTemporaryDir m_dir;
};

// Builds a store that holds the entries and refuses the named reads and writes with the given
// texts. Returned by value, so each row starts with its own store and its own record of reads.
MemoryStore storeWith(const Entries &entries, const Entries &readFailures = {}, const Entries &writeFailures = {}) {
    MemoryStore store;
    // The entries go in before any failure is set up, so an entry can be present and still refuse
    // a later read or write.
    for (const auto &[entry, secret] : entries)
        store.write(entry, secret);
    for (const auto &[entry, text] : readFailures)
        store.failReading(entry, text);
    for (const auto &[entry, text] : writeFailures)
        store.failWriting(entry, text);
    return store;
}

// Turns on the proxy and its credentials but holds neither secret, so loading has to ask the store
// for both. Rows append a secret's line where the file itself is to supply it.
const std::string kProxyWithCredentials =
    "cloud.url=acme\ncloud.proxy=True\ncloud.proxyHost=h\ncloud.proxyPort=1\ncloud.proxyCred=True\ncloud.proxyUser=u\n";
// The password's key has a capital P after the dot, unlike "cloud.proxyUser" and its neighbours.
// Keys are compared by case, and a table row relies on that.
const Entries kBothStored = {{"cloud.token", "T"}, {"cloud.ProxyPassword", "P"}};

// One row of the load table: the file's bytes and the store's state go in; the form as describe()
// prints it, the entries asked for and the failure text come out. An empty storeFailure means that
// nothing is to be reported.
struct LoadCase {
    const char *name;
    std::string file;
    Entries stored;
    Entries readFailures;
    std::string form;
    std::vector<std::string> reads;
    std::string storeFailure;
};

class LoadFormSettings : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadFormSettings, FillsTheFormFromTheFileAndTheStore) {
    const LoadCase &c = GetParam();
    SettingsFolder folder;
    folder.write(c.file);
    MemoryStore store = storeWith(c.stored, c.readFailures);

    const std::optional<LoadedSettings> loaded = loadFormSettings(folder.file(), store);
    // Stops the test here on an empty result, as the lines below dereference it.
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(describe(loaded->form), c.form);
    // Compares the reads in their order and number, so a needless or repeated question to the
    // store fails the row even when the form came out right.
    EXPECT_EQ(store.reads(), c.reads);
    EXPECT_EQ(loaded->storeFailure, c.storeFailure);
}

// The token is asked for first, the password only when proxy and credentials are both on. After a
// failed token read the store is not asked again: the reads are just "cloud.token", yet the
// message names both entries. An entry that is merely not found gives an empty field and no
// message. A flag counts only as exactly "True": with "cloud.proxy=true" the host, port and
// credentials stay blank although the file has them. A secret in the file is taken without any
// read, even from a store that would fail.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadFormSettings,
    testing::Values(
        LoadCase{"token from the store",
                 "cloud.url=acme\ncloud.proxy=False\n",
                 kBothStored,
                 {},
                 "url=acme token=T proxy=off host= port= cred=off user= password=",
                 {"cloud.token"},
                 ""},
        LoadCase{"proxy and credentials from the store",
                 kProxyWithCredentials,
                 kBothStored,
                 {},
                 "url=acme token=T proxy=on host=h port=1 cred=on user=u password=P",
                 {"cloud.token", "cloud.ProxyPassword"},
                 ""},
        LoadCase{"entries not found stay silent",
                 kProxyWithCredentials,
                 {},
                 {},
                 "url=acme token= proxy=on host=h port=1 cred=on user=u password=",
                 {"cloud.token", "cloud.ProxyPassword"},
                 ""},
        LoadCase{"unreadable store is reported once and asked once",
                 kProxyWithCredentials,
                 kBothStored,
                 {{"cloud.token", "The collection is locked"}, {"cloud.ProxyPassword", "The collection is locked"}},
                 "url=acme token= proxy=on host=h port=1 cred=on user=u password=",
                 {"cloud.token"},
                 "Cannot read cloud.token and cloud.ProxyPassword from the credential store: The collection is locked"},
        LoadCase{"only the password unreadable",
                 kProxyWithCredentials,
                 kBothStored,
                 {{"cloud.ProxyPassword", "Prompt dismissed"}},
                 "url=acme token=T proxy=on host=h port=1 cred=on user=u password=",
                 {"cloud.token", "cloud.ProxyPassword"},
                 "Cannot read cloud.ProxyPassword from the credential store: Prompt dismissed"},
        LoadCase{"token unreadable without proxy credentials",
                 "cloud.url=acme\n",
                 {},
                 {{"cloud.token", "No Secret Service"}},
                 "url=acme token= proxy=off host= port= cred=off user= password=",
                 {"cloud.token"},
                 "Cannot read cloud.token from the credential store: No Secret Service"},
        LoadCase{"secrets in the file win and spare the store",
                 kProxyWithCredentials + "cloud.token=file-T\ncloud.ProxyPassword=file-P\n",
                 kBothStored,
                 {{"cloud.token", "unreachable"}, {"cloud.ProxyPassword", "unreachable"}},
                 "url=acme token=file-T proxy=on host=h port=1 cred=on user=u password=file-P",
                 {},
                 ""},
        LoadCase{"lower-case key is not the password",
                 kProxyWithCredentials + "cloud.proxyPassword=wrong-key\n",
                 kBothStored,
                 {},
                 "url=acme token=T proxy=on host=h port=1 cred=on user=u password=P",
                 {"cloud.token", "cloud.ProxyPassword"},
                 ""},
        LoadCase{"flag other than exactly True",
                 "cloud.url=acme\ncloud.proxy=true\ncloud.proxyHost=h\ncloud.proxyPort=1\ncloud.proxyCred=True\n",
                 kBothStored,
                 {},
                 "url=acme token=T proxy=off host= port= cred=off user= password=",
                 {"cloud.token"},
                 ""},
        LoadCase{"proxy without credentials",
                 "cloud.proxy=True\ncloud.proxyHost=h\ncloud.proxyPort=1\ncloud.proxyCred=False\ncloud.proxyUser=u\n",
                 kBothStored,
                 {},
                 "url= token=T proxy=on host=h port=1 cred=off user= password=",
                 {"cloud.token"},
                 ""},
        LoadCase{"empty file",
                 "",
                 kBothStored,
                 {},
                 "url= token=T proxy=off host= port= cred=off user= password=",
                 {"cloud.token"},
                 ""}),
    CaseName());

// No file is a different result from an empty one: the empty file in the table above still yields
// a form, with its token from the store, while here there is no form at all.
TEST(LoadFormSettingsFile, MissingFileGivesNothingAndLeavesTheStoreUnread) {
    SettingsFolder folder;
    MemoryStore store = storeWith(kBothStored);
    EXPECT_FALSE(loadFormSettings(folder.file(), store).has_value());
    EXPECT_TRUE(store.reads().empty());
}

#ifndef _WIN32 // Windows has no FIFOs
TEST(LoadFormSettingsFile, FileThatIsNoRegularFileIsAnErrorAndLeavesTheStoreUnread) {
    // Two folders, because both objects take the same file name.
    SettingsFolder directory;
    std::filesystem::create_directory(directory.file());
    SettingsFolder fifo;
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
    // loader has to recognise it without waiting.
    ASSERT_EQ(mkfifo(fifo.file().c_str(), 0600), 0);
    for (const SettingsFolder *folder : {&directory, &fifo}) {
        MemoryStore store = storeWith(kBothStored);
        try {
            loadFormSettings(folder->file(), store);
            // Reached only when no exception came; without it a load that succeeds would pass
            // unnoticed.
            ADD_FAILURE() << "no error for " << folder->file();
        } catch (const SettingsError &error) {
            // The message has to name the path, so that the user can tell which file is meant.
            EXPECT_NE(std::string(error.what()).find(folder->file().string()), std::string::npos) << error.what();
        }
        EXPECT_TRUE(store.reads().empty());
    }
}
#endif

// One row of the save table. Without a value in earlier there is no file before the call, which
// differs from an empty one. The last three members are the complete state afterwards: the file,
// the store's entries and the error text, empty when the call is to succeed.
struct SaveCase {
    const char *name;
    std::optional<std::string> earlier;
    std::string token; // typed into the form
    Entries writeFailures;
    std::string file;
    Entries stored;
    std::string error;
};

class SaveFormSettings : public testing::TestWithParam<SaveCase> {};

// The form's six plain entries in the order in which they are written. Each row's expected file
// begins with them, and a secret follows only if the store refused one that the earlier file
// already held unchanged.
const std::string kSixLines = "cloud.url=acme\ncloud.proxy=True\ncloud.proxyHost=h\ncloud.proxyPort=1\n"
                              "cloud.proxyCred=True\ncloud.proxyUser=u\n";
// Older keys that still hold what the form holds, and ones the administrator has since changed.
const std::string kLegacyLines = "cloud.token=T\ncloud.ProxyPassword=P\n";
const std::string kStaleLines = "cloud.token=old-T\ncloud.ProxyPassword=old-P\n";

TEST_P(SaveFormSettings, WritesTheFileAndTheStoreAndNeverLosesASecret) {
    const SaveCase &c = GetParam();
    SettingsFolder folder;
    if (c.earlier)
        folder.write(*c.earlier);
    // Starts empty, so what the store holds afterwards was put there by the save.
    MemoryStore store = storeWith({}, {}, c.writeFailures);
    // Only the token varies between rows. The password is "P" throughout, so
    // "cloud.ProxyPassword=P" in an earlier file counts as unchanged and "old-P" as outdated.
    FormSettings form;
    form.url = "acme";
    form.token = c.token;
    form.proxy = true;
    form.proxyHost = "h";
    form.proxyPort = "1";
    form.proxyCred = true;
    form.proxyUser = "u";
    form.proxyPassword = "P";

    std::string error;
    try {
        saveFormSettings(form, folder.file(), store);
    } catch (const SettingsError &failure) {
        // Keeps the text instead of ending the test, as the file and the store must be right after
        // a refusal too: the error is reported once the file has been written.
        error = failure.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(folder.read(), c.file);
    EXPECT_EQ(store.entries(), c.stored);
#ifndef _WIN32 // On Windows no file holds a secret: they stay in the Credential Manager.
    // A file that holds a secret is its owner's alone.
    struct stat status {};
    ASSERT_EQ(stat(folder.file().c_str(), &status), 0);
    const bool holdsSecret =
        c.file.find("cloud.token") != std::string::npos || c.file.find("cloud.ProxyPassword") != std::string::npos;
    // Tests the mode only where the expected file has a secret; the other rows leave it open. 0600
    // is reading and writing for the owner and nothing for group and others.
    if (holdsSecret) {
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveFormSettings,
    testing::Values(
        SaveCase{"new file", std::nullopt, "T", {}, kSixLines, kBothStored, ""},
        SaveCase{
            "earlier lines and comments go", "# mine\nother=1\ncloud.url=old\n", "T", {}, kSixLines, kBothStored, ""},
        SaveCase{
            "legacy secrets move to the store", "cloud.url=old\n" + kLegacyLines, "T", {}, kSixLines, kBothStored, ""},
        SaveCase{"changed legacy secrets move to the store", kStaleLines, "T", {}, kSixLines, kBothStored, ""},
        SaveCase{"refused token keeps both legacy keys",
                 kLegacyLines,
                 "T",
                 {{"cloud.token", "locked"}},
                 kSixLines + kLegacyLines,
                 {},
                 "Cannot store cloud.token in the credential store: locked; cloud.token and cloud.ProxyPassword stay "
                 "in the settings file"},
        SaveCase{"refused password keeps its legacy key",
                 kLegacyLines,
                 "T",
                 {{"cloud.ProxyPassword", "locked"}},
                 kSixLines + "cloud.ProxyPassword=P\n",
                 {{"cloud.token", "T"}},
                 "Cannot store cloud.ProxyPassword in the credential store: locked; cloud.ProxyPassword stays in the "
                 "settings file"},
        SaveCase{"refused new token drops the old one",
                 kStaleLines,
                 "T",
                 {{"cloud.token", "No Secret Service"}},
                 kSixLines,
                 {},
                 "Cannot store cloud.token in the credential store: No Secret Service; the older cloud.token and "
                 "cloud.ProxyPassword in the settings file were removed, as the form holds another"},
        SaveCase{"refused new token drops it and keeps the unchanged password",
                 "cloud.token=old-T\ncloud.ProxyPassword=P\n",
                 "T",
                 {{"cloud.token", "No Secret Service"}},
                 kSixLines + "cloud.ProxyPassword=P\n",
                 {},
                 "Cannot store cloud.token in the credential store: No Secret Service; cloud.ProxyPassword stays in "
                 "the settings file; the older cloud.token in the settings file was removed, as the form holds "
                 "another"},
        SaveCase{"emptied token field drops the old one",
                 "cloud.token=old-T\n",
                 "",
                 {{"cloud.token", "locked"}},
                 kSixLines,
                 {},
                 "Cannot store cloud.token in the credential store: locked; the older cloud.token in the settings "
                 "file was removed, as the form holds another"},
        SaveCase{"legacy key with escapes is kept as it reads",
                 "cloud.token=old\\u00e9 \\\\x\n",
                 "old\xC3\xA9 \\x",
                 {{"cloud.token", "locked"}},
                 kSixLines + "cloud.token=old\xE9 \\\\x\n",
                 {},
                 "Cannot store cloud.token in the credential store: locked; cloud.token stays in the settings file"},
        SaveCase{"refusal without legacy keys writes no secret",
                 "cloud.url=old\n",
                 "T",
                 {{"cloud.token", "No Secret Service"}},
                 kSixLines,
                 {},
                 "Cannot store cloud.token in the credential store: No Secret Service"}),
    CaseName());

#ifndef _WIN32 // Windows has no FIFOs
// Saving looks at the earlier file first, since its secrets decide what may be dropped. When that
// fails, neither the file nor the store may have changed: the FIFO is still a FIFO and the store
// is empty.
TEST(SaveFormSettingsFile, EarlierFileThatCannotBeReadIsLeftAloneAndTheStoreUnwritten) {
    SettingsFolder folder;
    ASSERT_EQ(mkfifo(folder.file().c_str(), 0600), 0);
    MemoryStore store;
    EXPECT_THROW(saveFormSettings(FormSettings{}, folder.file(), store), SettingsError);
    EXPECT_TRUE(std::filesystem::is_fifo(folder.file()));
    EXPECT_TRUE(store.entries().empty());
}
#endif

} // namespace
