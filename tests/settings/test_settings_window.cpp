// The settings load at start-up and the save at a Run, through the real window and the session's gnome-keyring.
#include "app/ui_mainwindow.h"
#include "settings/credentialstore.h"
#include "tests/settings/keyringtools.h"
#include "tests/settings/lineends.h"
#include "tests/settings/ordinaryuser.h"
#include "tests/support/memorystore.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <fstream>
#include <iterator>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// The whole text of what the status bar keeps on its right about the last save of the settings.
std::string settingsNotice(Ui_MainWindow &ui) {
    // The label is looked up by object name under the status bar. A window without one gives an
    // empty string, the same as a label with an empty tooltip, so "" here means no complaint is
    // showing.
    const QLabel *notice = ui.statusbar->findChild<QLabel *>(QStringLiteral("settingsNotice"));
    return notice ? notice->toolTip().toStdString() : std::string();
}

// SetUp puts these two values in the keyring. They differ from every secret that the tests write
// to a file or type, so a comparison also tells which source filled a field.
const std::string kStoredToken = "made-up-stored-token";
const std::string kStoredProxyPassword = "made-up-stored-proxy-pw";
const char kFileName[] = "AdminCreds.properties";

// The real store, recording which entries the code under test reads.
class RecordingStore : public CredentialStore {
public:
    // The list is borrowed, so it has to outlive the store. The window owns the store while the
    // fixture owns the list.
    explicit RecordingStore(std::vector<std::string> &reads) : m_reads(reads) {}
    SecretLookup read(const std::string &entry) override {
        // The entry is noted before the lookup, so a read that finds nothing or fails is recorded
        // too.
        m_reads.push_back(entry);
        return m_real->read(entry);
    }
    // Writes pass straight through and leave no trace in the list; tests check them by looking in
    // the keyring instead.
    void write(const std::string &entry, const std::string &secret) override { m_real->write(entry, secret); }

private:
    std::unique_ptr<CredentialStore> m_real = makeSystemCredentialStore();
    std::vector<std::string> &m_reads;
};

std::string text(const QLineEdit *field) {
    return field->text().toStdString();
}

// Each test gets a work directory and known keyring entries. The usual course is writeSettings(),
// start(), changes to the form, acceptedRun(), then a look at the file and the keyring, often
// followed by a second start() to see what was restored.
class SettingsWindowTest : public testing::Test {
protected:
    void SetUp() override {
        // Both entries are written again before each test, because an accepted Run in an earlier
        // test may have replaced them in the same keyring.
        auto store = makeSystemCredentialStore();
        store->write("cloud.token", kStoredToken);
        store->write("cloud.ProxyPassword", kStoredProxyPassword);
    }

    void writeSettings(const std::string &bytes) const {
        // Binary mode keeps the line ends as the test wrote them, which the CRLF case relies on.
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a window reads it.
        std::ofstream(m_dir.file(kFileName), std::ios::binary) << bytes;
    }
    std::string readFile(const char *name = kFileName) const {
        std::ifstream in(m_dir.file(name), std::ios::binary);
        // A file that cannot be opened yields no bytes, so a missing file looks like an empty one.
        // Expected texts can use plain \n because the line ends are converted first.
        return withLfLineEnds({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    }

    // Starts the utility's window afresh, as a new process would, on the session's keyring or the given store.
    Ui_MainWindow &start(std::unique_ptr<CredentialStore> store = nullptr) {
        // The old form goes first, since it was built on the window that the next line destroys.
        // References returned by an earlier start() are dead from here on, so tests must take the
        // new one.
        m_ui.reset();
        m_window = std::make_unique<QMainWindow>();
        // Cleared after the old form has gone and before the new one loads, so the list covers
        // this start alone. With a store passed in by the test it stays empty, as nothing records
        // into it.
        m_reads.clear();
        if (!store)
            store = std::make_unique<RecordingStore>(m_reads);
        // The constructor itself loads the settings, so the fields can be checked as soon as
        // start() returns. The store moves into the form; a test that needs it later must keep a
        // raw pointer.
        m_ui = std::make_unique<Ui_MainWindow>(m_window.get(), std::move(store));
        return *m_ui;
    }
    // Starts on a store in memory and returns the lines the start-up wrote to the console.
    std::vector<std::string> startCapturingConsole(std::unique_ptr<CredentialStore> store) {
        // Capturing has to begin before start(), because the load and its messages happen inside
        // the constructor.
        testing::internal::CaptureStdout();
        start(std::move(store));
        std::istringstream console(testing::internal::GetCapturedStdout());
        std::vector<std::string> lines;
        // getline drops the line ends and adds no empty last line, so "a\nb\n" gives two entries
        // and the size is the number of console lines.
        for (std::string line; std::getline(console, line);)
            lines.push_back(line);
        return lines;
    }

    // An accepted Run of Create Users on a workbook that does not exist: the save happens, then the operation
    // fails without touching the network.
    std::vector<SeenDialog> acceptedRun() {
        m_ui->Operation_DrpDwn->setCurrentText("Create Users");
        // A path already in the field is kept, so a test may choose its own workbook or call this
        // twice on the same window.
        if (m_ui->ExcelPath_Text->text().isEmpty())
            m_ui->ExcelPath_Text->setText("missing.xlsx");
        return runAnsweringDialogs([&] { QTest::mouseClick(m_ui->Run_Btn, Qt::LeftButton); });
    }

    // The two flags are checked separately: the proxy box rules host, port and the credentials
    // box, and the credentials box rules user and password. With (true, false) the first five
    // widgets must be enabled and the last four disabled.
    void expectProxySection(bool proxy, bool credentials) const {
        EXPECT_EQ(m_ui->Proxy_CheckBox->isChecked(), proxy);
        EXPECT_EQ(m_ui->Proxy_Credentials->isChecked(), credentials);
        const QWidget *const hostAndPort[] = {m_ui->Proxy_Host_Label, m_ui->Proxy_Host_Text, m_ui->Proxy_Port_Label,
                                              m_ui->Proxy_Port_Text, m_ui->Proxy_Credentials};
        for (const QWidget *widget : hostAndPort)
            EXPECT_EQ(widget->isEnabled(), proxy) << widget->objectName().toStdString();
        const QWidget *const userAndPassword[] = {m_ui->Proxy_User_Label, m_ui->Proxy_User_Text,
                                                  m_ui->Proxy_Passwd_Label, m_ui->Proxy_Passwd_Text};
        for (const QWidget *widget : userAndPassword)
            EXPECT_EQ(widget->isEnabled(), credentials) << widget->objectName().toStdString();
    }

    // Members are destroyed in reverse order: the form, its window, the list of reads, then the
    // directory. Keep m_ui last, as it uses the window and its store may hold a reference to
    // m_reads.
    ScopedWorkDir m_dir;
    std::vector<std::string> m_reads;
    std::unique_ptr<QMainWindow> m_window;
    std::unique_ptr<Ui_MainWindow> m_ui;
};

// SetUp has stored a token, yet the field must stay empty: without a settings file the keyring is
// not consulted at all.
TEST_F(SettingsWindowTest, NoFileKeepsTheInitialFormAndLeavesTheStoreUnread) {
    Ui_MainWindow &ui = start();
    EXPECT_EQ(text(ui.CloudUrl_Text), "");
    EXPECT_EQ(text(ui.AdminSecToken_Text), "");
    // No value differs from an empty one: the optional stays unset when there was no file to load.
    EXPECT_FALSE(ui.adminSecToken.has_value());
    expectProxySection(false, false);
    EXPECT_TRUE(m_reads.empty());
}

TEST_F(SettingsWindowTest, ProxyFlagOtherThanExactlyTrueLeavesTheProxyOffAndItsKeysUnread) {
    // The cases are other spellings, a trailing blank, which belongs to the value, quotes, which
    // are not stripped, and a missing key.
    for (const std::string flagLine : {"cloud.proxy=False\n", "cloud.proxy=true\n", "cloud.proxy=TRUE\n",
                                       "cloud.proxy=True \n", "cloud.proxy:\"True\"\n", ""}) {
        SCOPED_TRACE(flagLine);
        // The other proxy keys are filled in and proxyCred is True, so the flag line alone can be
        // what keeps the section off.
        writeSettings("cloud.url=acme\n" + flagLine +
                      "cloud.proxyHost=10.0.0.5\ncloud.proxyPort=80\ncloud.proxyCred=True\ncloud.proxyUser=u\n");
        Ui_MainWindow &ui = start();
        expectProxySection(false, false);
        EXPECT_EQ(text(ui.Proxy_Host_Text), "");
        EXPECT_EQ(text(ui.Proxy_Port_Text), "");
        EXPECT_EQ(text(ui.Proxy_User_Text), "");
        EXPECT_EQ(text(ui.Proxy_Passwd_Text), "");
        EXPECT_EQ(text(ui.CloudUrl_Text), "acme");
        EXPECT_EQ(text(ui.AdminSecToken_Text), kStoredToken);
        EXPECT_EQ(ui.adminSecToken, kStoredToken);
        // The token is still fetched, but the password is not asked for, although the file says
        // proxyCred=True.
        EXPECT_EQ(m_reads, std::vector<std::string>{"cloud.token"});
    }
}

TEST_F(SettingsWindowTest, ProxyWithoutCredentials) {
    writeSettings("cloud.url=acme\ncloud.proxy=True\ncloud.proxyHost=10.0.0.5\ncloud.proxyPort=80\n"
                  "cloud.proxyCred=False\ncloud.proxyUser=u\n");
    Ui_MainWindow &ui = start();
    expectProxySection(true, false);
    EXPECT_EQ(text(ui.Proxy_Host_Text), "10.0.0.5");
    EXPECT_EQ(text(ui.Proxy_Port_Text), "80");
    EXPECT_EQ(text(ui.Proxy_User_Text), "");
    EXPECT_EQ(text(ui.Proxy_Passwd_Text), "");
    // With proxyCred=False the user name in the file is ignored and the password entry is left
    // unread, which spares the keyring a needless request.
    EXPECT_EQ(m_reads, std::vector<std::string>{"cloud.token"});
}

TEST_F(SettingsWindowTest, ProxyWithCredentialsTakesThePasswordFromTheStore) {
    // Order does not matter, and the reader takes the whole format.
    writeSettings("# saved by hand\r\ncloud.proxyUser : d\\u00e9j\\u00e0\r\ncloud.proxyCred=True\r\n"
                  "cloud.proxy=True\r\ncloud.proxyPort=3128\r\ncloud.proxyHost  proxy.\\\r\n   example\r\n"
                  "cloud.url=acme\r\n");
    Ui_MainWindow &ui = start();
    expectProxySection(true, true);
    // The backslash at the line end continues the value and the blanks opening the next line are
    // dropped, so "proxy." and "   example" join to "proxy.example". The key here is parted from
    // its value by blanks alone.
    EXPECT_EQ(text(ui.Proxy_Host_Text), "proxy.example");
    EXPECT_EQ(text(ui.Proxy_Port_Text), "3128");
    EXPECT_EQ(text(ui.Proxy_User_Text), "d\u00e9j\u00e0");
    EXPECT_EQ(text(ui.Proxy_Passwd_Text), kStoredProxyPassword);
    EXPECT_EQ(text(ui.AdminSecToken_Text), kStoredToken);
    // The comparison covers order as well: the token is read first, then the password, once each.
    EXPECT_EQ(m_reads, (std::vector<std::string>{"cloud.token", "cloud.ProxyPassword"}));
}

TEST_F(SettingsWindowTest, SecretsInTheFileAreLoadedThenMovedToTheStoreByTheNextRun) {
    writeSettings("cloud.url=acme\ncloud.token=made-up-file-token\ncloud.proxy=True\ncloud.proxyHost=h\n"
                  "cloud.proxyPort=1\ncloud.proxyCred=True\ncloud.proxyUser=u\n"
                  "cloud.ProxyPassword=made-up-file-pw\n");
    Ui_MainWindow &ui = start();
    EXPECT_EQ(text(ui.AdminSecToken_Text), "made-up-file-token");
    EXPECT_EQ(ui.adminSecToken, "made-up-file-token");
    EXPECT_EQ(text(ui.Proxy_Passwd_Text), "made-up-file-pw");
    // Secrets in the file win over the different ones in the keyring, and the store is not even
    // asked.
    EXPECT_TRUE(m_reads.empty());

    const auto dialogs = acceptedRun();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title.toStdString(), "Failed");
    const std::string saved = readFile();
    EXPECT_EQ(saved.find("cloud.token"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("ProxyPassword"), std::string::npos) << saved;
    // Both file secrets begin with "made-up", so this also catches one saved under another key.
    EXPECT_EQ(saved.find("made-up"), std::string::npos);
    // The values from the file have replaced the ones SetUp stored, so the move overwrites
    // existing entries.
    EXPECT_EQ(keyringLookup("cloud.token"), "made-up-file-token");
    EXPECT_EQ(keyringLookup("cloud.ProxyPassword"), "made-up-file-pw");
}

TEST_F(SettingsWindowTest, SavesExactlySixLinesAndTheSecretsThenRestoresThem) {
    Ui_MainWindow &ui = start();
    ui.CloudUrl_Text->setText("acme");
    ui.AdminSecToken_Text->setText("made-up-typed-token");
    // A real click, as a user would make it, so the test also covers the way the box enables the
    // fields filled in next.
    QTest::mouseClick(ui.Proxy_CheckBox, Qt::LeftButton);
    ui.Proxy_Host_Text->setText("10.0.0.5");
    ui.Proxy_Port_Text->setText("80");
    acceptedRun();

    // All six keys are written in a fixed order, even where the value is empty, as for proxyUser.
    // Neither secret has a line.
    EXPECT_EQ(readFile(), "cloud.url=acme\ncloud.proxy=True\ncloud.proxyHost=10.0.0.5\ncloud.proxyPort=80\n"
                          "cloud.proxyCred=False\ncloud.proxyUser=\n");
    EXPECT_EQ(keyringLookup("cloud.token"), "made-up-typed-token");
    EXPECT_EQ(keyringLookup("cloud.ProxyPassword"), ""); // an empty password is stored as an empty entry
    // SetUp had already created this entry, so a count of 1 shows that the Run replaced it instead
    // of adding a second item.
    EXPECT_EQ(keyringItemCount("cloud.token"), 1);

    Ui_MainWindow &next = start();
    EXPECT_EQ(text(next.CloudUrl_Text), "acme");
    EXPECT_EQ(text(next.AdminSecToken_Text), "made-up-typed-token");
    expectProxySection(true, false);
    EXPECT_EQ(text(next.Proxy_Host_Text), "10.0.0.5");
    EXPECT_EQ(text(next.Proxy_Port_Text), "80");
}

TEST_F(SettingsWindowTest, HostileValuesAreRestoredAsTyped) {
    // Outer blanks, backslashes, separators and a comment sign all mean something in the file
    // format. The euro sign lies outside ISO 8859-1, and the emoji needs two UTF-16 units, so two
    // escapes.
    const QString url = QString::fromUtf8(" \\\\srv\\share=x:y#z \u20ac\U0001F600 ");
    const QString host = QStringLiteral("#host");
    // Made up of a comment sign and both separators; it also shows that the port is saved as text,
    // without a check for digits.
    const QString port = QStringLiteral("!=:");
    // The user typed a backslash, a u and four digits. Those six characters must come back as they
    // are, not as the letter A.
    const QString user = QString::fromUtf8("\\u0041 caf\u00e9 ");
    // This one travels through the keyring, not the file, so it tests that the store keeps a
    // backslash and characters beyond ISO 8859-1.
    const QString password = QString::fromUtf8("made-up \\pw=\U0001F511");
    Ui_MainWindow &ui = start();
    ui.CloudUrl_Text->setText(url);
    ui.AdminSecToken_Text->setText("made-up-token");
    // The proxy box must be clicked before the credentials box, which is disabled until then and
    // would ignore the click.
    QTest::mouseClick(ui.Proxy_CheckBox, Qt::LeftButton);
    QTest::mouseClick(ui.Proxy_Credentials, Qt::LeftButton);
    ui.Proxy_Host_Text->setText(host);
    ui.Proxy_Port_Text->setText(port);
    ui.Proxy_User_Text->setText(user);
    ui.Proxy_Passwd_Text->setText(password);
    acceptedRun();

    // ISO 8859-1 on disk: é as one byte, the rest escaped.
    EXPECT_NE(readFile().find("caf\xE9"), std::string::npos);
    Ui_MainWindow &next = start();
    expectProxySection(true, true);
    EXPECT_EQ(next.CloudUrl_Text->text(), url);
    EXPECT_EQ(next.Proxy_Host_Text->text(), host);
    EXPECT_EQ(next.Proxy_Port_Text->text(), port);
    EXPECT_EQ(next.Proxy_User_Text->text(), user);
    EXPECT_EQ(next.Proxy_Passwd_Text->text(), password);
}

TEST_F(SettingsWindowTest, ClearProxyBoxSavesTheTextsButTheNextStartShowsNone) {
    Ui_MainWindow &ui = start();
    ui.CloudUrl_Text->setText("acme");
    ui.AdminSecToken_Text->setText("made-up-token");
    QTest::mouseClick(ui.Proxy_CheckBox, Qt::LeftButton);
    QTest::mouseClick(ui.Proxy_Credentials, Qt::LeftButton);
    ui.Proxy_Host_Text->setText("h");
    ui.Proxy_Port_Text->setText("8080");
    ui.Proxy_User_Text->setText("u");
    // The second click on the box switches the proxy off again after the fields were filled,
    // leaving their texts in place.
    QTest::mouseClick(ui.Proxy_CheckBox, Qt::LeftButton);
    acceptedRun();

    // proxyCred is False although that box was ticked, because clearing the proxy box clears it as
    // well. Host, port and user are still written.
    EXPECT_EQ(readFile(), "cloud.url=acme\ncloud.proxy=False\ncloud.proxyHost=h\ncloud.proxyPort=8080\n"
                          "cloud.proxyCred=False\ncloud.proxyUser=u\n");
    Ui_MainWindow &next = start();
    expectProxySection(false, false);
    EXPECT_EQ(text(next.Proxy_Host_Text), "");
    EXPECT_EQ(text(next.Proxy_Port_Text), "");
    EXPECT_EQ(text(next.Proxy_User_Text), "");
}

TEST_F(SettingsWindowTest, NothingIsSavedByARefusedRunOrAtClose) {
    // The comment line is there because a save writes the six keys afresh and would lose it; an
    // unchanged file therefore means no save took place.
    const std::string original = "cloud.url=acme\n# kept\ncloud.proxy=False\n";
    writeSettings(original);
    Ui_MainWindow &ui = start();
    ui.AdminSecToken_Text->setText("made-up-unsaved-token");
    ui.CloudUrl_Text->setText("other");
    // No operation or workbook was chosen, so the Run is refused with an "Alert" and not the
    // "Failed" of an operation that ran.
    const auto dialogs = runAnsweringDialogs([&] { QTest::mouseClick(ui.Run_Btn, Qt::LeftButton); });
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title.toStdString(), "Alert");
    // Destroying the form and then the window stands for closing the program. The checks come
    // afterwards, so a save made on the way out would show up.
    m_ui.reset();
    m_window.reset();
    EXPECT_EQ(readFile(), original);
    EXPECT_EQ(keyringLookup("cloud.token"), kStoredToken);
}

#ifndef _WIN32 // POSIX permissions: Windows files have no mode bits to take away
TEST_F(SettingsWindowTest, UnwritableFileIsReportedOnTheConsoleAndTheOperationStillRuns) {
    const std::string original = "cloud.url=old\n";
    writeSettings(original);
    Ui_MainWindow &ui = start();
    ui.CloudUrl_Text->setText("acme");
    ui.AdminSecToken_Text->setText("made-up-new-token");
    // The error log stays writable, so that it shows what the Run records.
    std::ofstream(m_dir.file("info.log")).close();
    // All permissions less the three execute bits come to 0666, so the log can be written
    // whichever user the Run acts as.
    std::filesystem::permissions(m_dir.file("info.log"),
                                 std::filesystem::perms::all & ~std::filesystem::perms::owner_exec &
                                     ~std::filesystem::perms::group_exec & ~std::filesystem::perms::others_exec);
    const auto readOnly =
        std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    const auto searchable =
        std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec | std::filesystem::perms::others_exec;
    // The file becomes 0444 and its directory 0555. Both are needed: in a writable directory a
    // read-only file could still be replaced by another under its name.
    std::filesystem::permissions(m_dir.file(kFileName), readOnly);
    std::filesystem::permissions(m_dir.path(), readOnly | searchable);

    std::vector<SeenDialog> dialogs;
    testing::internal::CaptureStdout();
    {
        // Root is not held back by mode bits, so the Run happens while this object lives. The
        // block ends it before the permissions are restored.
        FileAccessAsOrdinaryUser ordinaryUser;
        dialogs = acceptedRun();
    }
    const std::string console = testing::internal::GetCapturedStdout();
    // The directory must be writable again before the fixture removes its contents.
    std::filesystem::permissions(m_dir.path(), std::filesystem::perms::owner_all);

    EXPECT_NE(console.find(kFileName), std::string::npos) << console;
    EXPECT_EQ(console.find("made-up-new-token"), std::string::npos);
    ASSERT_EQ(dialogs.size(), 1u); // the operation's own outcome; the save shows none
    EXPECT_EQ(dialogs[0].title.toStdString(), "Failed");
    EXPECT_EQ(readFile(), original);
    // The failed save belongs on the console; the log must not mention the settings file, though
    // it does record the failed operation.
    EXPECT_EQ(readFile("info.log").find(kFileName), std::string::npos);
    EXPECT_FALSE(readFile("info.log").empty()); // the operation's failure went there
    // The save stopped before the store.
    EXPECT_EQ(keyringLookup("cloud.token"), kStoredToken);
}
#endif

// One line, after the logo path: which entries the store could not give, and its own reason.
TEST_F(SettingsWindowTest, StoreThatCannotBeReadIsNamedOnceOnTheConsoleAtStartUp) {
    // Proxy and credentials are both on, so the load wants both secrets and meets both failures.
    writeSettings("cloud.url=acme\ncloud.proxy=True\ncloud.proxyHost=h\ncloud.proxyPort=1\ncloud.proxyCred=True\n"
                  "cloud.proxyUser=u\n");
    auto locked = std::make_unique<MemoryStore>();
    locked->failReading("cloud.token", "The collection is locked.");
    locked->failReading("cloud.ProxyPassword", "The collection is locked.");
    std::vector<std::string> console = startCapturingConsole(std::move(locked));
    ASSERT_EQ(console.size(), 2u);
    // Two failed reads with the same reason share one line, with the entry names joined by "and".
    EXPECT_EQ(console[1], "Cannot read cloud.token and cloud.ProxyPassword from the credential store: The collection "
                          "is locked.");
    EXPECT_EQ(text(m_ui->CloudUrl_Text), "acme");
    EXPECT_EQ(text(m_ui->AdminSecToken_Text), "");
    expectProxySection(true, true);

    // A store that simply has no entries is no news.
    console = startCapturingConsole(std::make_unique<MemoryStore>());
    // An empty MemoryStore answers "not found" instead of "failed", so just the logo path line is
    // left.
    EXPECT_EQ(console.size(), 1u) << console.back();
    EXPECT_EQ(text(m_ui->AdminSecToken_Text), "");
}

#ifndef _WIN32 // Windows has no FIFOs
TEST_F(SettingsWindowTest, SettingsFileThatIsNoRegularFileGivesAConsoleLineAndTheInitialForm) {
    // Opening a FIFO to read normally waits for a writer, and none comes here. The load has to
    // look at the kind of file first, or the test would hang.
    ASSERT_EQ(mkfifo(m_dir.file(kFileName).c_str(), 0600), 0);
    std::vector<std::string> console = startCapturingConsole(std::make_unique<MemoryStore>());
    ASSERT_EQ(console.size(), 2u);
    EXPECT_NE(console[1].find("it is not a regular file"), std::string::npos) << console[1];
    EXPECT_EQ(text(m_ui->CloudUrl_Text), "");
    expectProxySection(false, false);

    // The same name is used again for a directory, which has its own wording in the message.
    std::filesystem::remove(m_dir.file(kFileName));
    std::filesystem::create_directory(m_dir.file(kFileName));
    console = startCapturingConsole(std::make_unique<MemoryStore>());
    ASSERT_EQ(console.size(), 2u);
    EXPECT_NE(console[1].find("it is a directory"), std::string::npos) << console[1];
}
#endif

// The store refuses: the file keeps the older file's secret, the console and the status bar say so, the Run goes
// on. The next save that the store takes moves the secret and clears the status bar.
TEST_F(SettingsWindowTest, SecretTheStoreRefusesStaysInTheFileAndShowsInTheStatusBar) {
    writeSettings("cloud.url=acme\ncloud.token=made-up-file-token\ncloud.proxy=False\n");
    auto refusing = std::make_unique<MemoryStore>();
    // The form takes ownership below, so this pointer is good until the next start(). The test
    // makes no second start and can change the store under the running window.
    MemoryStore *store = refusing.get();
    store->failWriting("cloud.token", "Prompt dismissed");
    start(std::move(refusing));
    EXPECT_EQ(text(m_ui->AdminSecToken_Text), "made-up-file-token");

    testing::internal::CaptureStdout();
    auto dialogs = acceptedRun();
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title.toStdString(), "Failed");
    const std::string shown = settingsNotice(*m_ui);
    // The middle part is the text of the SettingsError thrown by MemoryStore::write(); the window
    // puts its own words before it and what became of the secret after it.
    EXPECT_EQ(shown, "The settings could not be saved: Cannot store cloud.token in the credential store: Prompt "
                     "dismissed; cloud.token stays in the settings file");
    EXPECT_NE(console.find(shown), std::string::npos) << console;
    // On the bar itself a few words that are never cut; the whole text is the tooltip.
    EXPECT_EQ(m_ui->statusbar->findChild<QLabel *>(QStringLiteral("settingsNotice"))->text(),
              QStringLiteral("Settings not saved"));
    // The file is still rewritten with the usual six keys, and the refused token follows as a
    // seventh line, moved from its old place after the URL.
    EXPECT_EQ(readFile(), "cloud.url=acme\ncloud.proxy=False\ncloud.proxyHost=\ncloud.proxyPort=\n"
                          "cloud.proxyCred=False\ncloud.proxyUser=\ncloud.token=made-up-file-token\n");

    *store = MemoryStore();
    // The fresh MemoryStore has no failures set, and the token is still in the form, so a second
    // Run on the same window is enough to move it.
    dialogs = acceptedRun();
    EXPECT_EQ(settingsNotice(*m_ui), "");
    EXPECT_EQ(readFile().find("cloud.token"), std::string::npos);
    // at() throws if the entry is absent, so a token dropped from the file without reaching the
    // store fails the test.
    EXPECT_EQ(store->entries().at("cloud.token"), "made-up-file-token");
}

} // namespace
