// The settings load and save with no Secret Service reachable: empty secrets, console lines, no plain text.
#include "app/ui_mainwindow.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Runs before main(), so before the first D-Bus or settings path lookup of this process: a session bus that
// does not exist and a HOME of our own, where any plain-text fallback would have to land.
struct UnreachableStore {
    UnreachableStore() {
        char pattern[] = "/tmp/settings_nostore_home-XXXXXX";
        home = mkdtemp(pattern);
        setenv("HOME", home.c_str(), 1);
        for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            unsetenv(variable);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/settings-nostore-bus", 1);
    }
    ~UnreachableStore() {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    std::filesystem::path home;
};
const UnreachableStore unreachable;

std::string text(const QLineEdit *field) {
    return field->text().toStdString();
}

// Every regular file under the directory whose bytes hold the text, plainly or in base64.
std::vector<std::string> filesHolding(const std::filesystem::path &directory, const std::string &secret) {
    const std::string base64 = QByteArray::fromStdString(secret).toBase64().toStdString();
    std::vector<std::string> found;
    for (const auto &item : std::filesystem::recursive_directory_iterator(directory)) {
        if (!item.is_regular_file())
            continue;
        std::ifstream in(item.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.find(secret) != std::string::npos || bytes.find(base64) != std::string::npos)
            found.push_back(item.path().string());
    }
    return found;
}

TEST(NoCredentialStore, LoadAndSaveReportOnTheConsoleWithoutPlainText) {
    ScopedWorkDir dir;
    std::ofstream(dir.file("AdminCreds.properties"))
        << "cloud.url=acme\ncloud.proxy=True\ncloud.proxyHost=h\ncloud.proxyPort=1\ncloud.proxyCred=True\n"
           "cloud.proxyUser=u\n";
    QMainWindow window;
    testing::internal::CaptureStdout();
    Ui_MainWindow ui(&window);
    const std::string startUp = testing::internal::GetCapturedStdout();

    // Unlike a missing entry, an unreachable store is named once, with the store's own reason.
    const std::string named = "Cannot read cloud.token and cloud.ProxyPassword from the credential store: ";
    const size_t line = startUp.find(named);
    ASSERT_NE(line, std::string::npos) << startUp;
    EXPECT_NE(startUp[line + named.size()], '\n') << startUp;
    EXPECT_EQ(startUp.find("credential store", line + named.size()), std::string::npos) << startUp;

    EXPECT_EQ(text(ui.CloudUrl_Text), "acme");
    EXPECT_EQ(text(ui.Proxy_User_Text), "u");
    EXPECT_TRUE(ui.Proxy_Passwd_Text->isEnabled());
    EXPECT_EQ(text(ui.AdminSecToken_Text), "");
    EXPECT_EQ(ui.adminSecToken, "");
    EXPECT_EQ(text(ui.Proxy_Passwd_Text), "");

    const std::string token = "made-up-nostore-token";
    const std::string password = "made-up-nostore-pw";
    ui.AdminSecToken_Text->setText(QString::fromStdString(token));
    ui.Proxy_Passwd_Text->setText(QString::fromStdString(password));
    ui.ExcelPath_Text->setText("missing.xlsx");
    ui.Operation_DrpDwn->setCurrentText("Create Users");
    testing::internal::CaptureStdout();
    const auto dialogs = runAnsweringDialogs([&] { QTest::mouseClick(ui.Run_Btn, Qt::LeftButton); });
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_NE(console.find("credential store"), std::string::npos) << console;
    const QLabel *notice = ui.statusbar->findChild<QLabel *>(QStringLiteral("settingsNotice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_NE(notice->toolTip().indexOf("credential store"), -1);
    ASSERT_EQ(dialogs.size(), 1u); // the operation ran and reported its own outcome; the save showed no dialog
    EXPECT_EQ(dialogs[0].title.toStdString(), "Failed");
    // The file is written before the store is asked.
    std::ifstream in(dir.file("AdminCreds.properties"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "cloud.url=acme\ncloud.proxy=True\ncloud.proxyHost=h\ncloud.proxyPort=1\ncloud.proxyCred=True\n"
              "cloud.proxyUser=u\n");
    for (const std::string &secret : {token, password}) {
        EXPECT_EQ(filesHolding(unreachable.home, secret), std::vector<std::string>{});
        EXPECT_EQ(filesHolding(dir.path(), secret), std::vector<std::string>{});
    }
}

// An older file's token that the administrator has replaced must not come back when the store refuses the new
// one; an unchanged one stays, in a file only its owner may read.
TEST(NoCredentialStore, ReplacedLegacyTokenIsDroppedAndAnUnchangedOneKeptPrivate) {
    struct Case {
        const char *typed;
        std::string fileAfter;
        const char *consoleSays;
    };
    const std::string sixLines = "cloud.url=acme\ncloud.proxy=False\ncloud.proxyHost=\ncloud.proxyPort=\n"
                                 "cloud.proxyCred=False\ncloud.proxyUser=\n";
    const Case cases[] = {
        {"made-up-new-token", sixLines,
         "the older cloud.token in the settings file was removed, as the form holds another"},
        {"made-up-old-token", sixLines + "cloud.token=made-up-old-token\n", "cloud.token stays in the settings file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        ScopedWorkDir dir;
        std::ofstream(dir.file("AdminCreds.properties")) << "cloud.url=acme\ncloud.token=made-up-old-token\n";
        {
            QMainWindow window;
            testing::internal::CaptureStdout();
            Ui_MainWindow ui(&window);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(text(ui.AdminSecToken_Text), "made-up-old-token");
            ui.AdminSecToken_Text->setText(c.typed);
            ui.ExcelPath_Text->setText("missing.xlsx");
            testing::internal::CaptureStdout();
            runAnsweringDialogs([&] { QTest::mouseClick(ui.Run_Btn, Qt::LeftButton); });
            const std::string console = testing::internal::GetCapturedStdout();
            // The console says which secret could not be stored and why.
            EXPECT_NE(console.find("Cannot store cloud.token in the credential store: "), std::string::npos) << console;
            EXPECT_NE(console.find(c.consoleSays), std::string::npos) << console;
        }
        std::ifstream in(dir.file("AdminCreds.properties"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.fileAfter);
        if (c.fileAfter != sixLines) {
            EXPECT_EQ(std::filesystem::status(dir.file("AdminCreds.properties")).permissions(),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }

        // The next start shows what the file still holds, never the replaced token.
        QMainWindow window;
        testing::internal::CaptureStdout();
        Ui_MainWindow next(&window);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(text(next.AdminSecToken_Text), c.fileAfter == sixLines ? "" : "made-up-old-token");
    }
}

} // namespace
