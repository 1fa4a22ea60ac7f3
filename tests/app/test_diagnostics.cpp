// The console and error log: record format, masking of every secret, and the form's secrets.
#include "app/ui_mainwindow.h"
#include "operations/cloudwait.h"
#include "operations/diagnostics.h"
#include "service/masking.h"
#include "tests/support/memorystore.h"
#include "tests/support/scopedtimezone.h"
#include "tests/support/testsupport.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMainWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

TEST(MaskSecrets, ReplacesEverySecretWherever) {
    struct Case {
        const char *text;
        std::vector<std::string> secrets;
        const char *expected;
    };
    const Case cases[] = {
        {"Tessaron-Authorization: abc123", {"abc123"}, "Tessaron-Authorization: ********"},
        {"abc123 and again abc123", {"abc123"}, "******** and again ********"},
        {"http://u:p%40ss@proxy:80", {"p@ss", "p%40ss"}, "http://u:********@proxy:80"},
        {"nothing here", {""}, "nothing here"}, // an empty secret masks nothing
        {"key-longer", {"key", "key-longer"}, "********"},
        {"", {"x"}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(maskSecrets(c.text, c.secrets), c.expected) << c.text;
}

TEST(ErrorRecord, FormatsTimeLevelMessageAndException) {
    const ScopedTimeZone utc("UTC");
    setlocale(LC_ALL, "de_DE.UTF-8"); // month names stay English whatever the locale
    // 2023-03-05 14:07:09 UTC
    const std::string record = errorRecordText(1678025229, "WorkbookError", "No sheet named 'CreateUser'");
    EXPECT_EQ(record, "05-Mar-23 14:07:09 - ERROR - Exception occurred\nWorkbookError: No sheet named 'CreateUser'\n");
    setlocale(LC_ALL, "C");
}

TEST(ErrorRecord, NamesTheExceptionType) {
    EXPECT_EQ(exceptionTypeName(std::out_of_range("x")), "std::out_of_range");
    EXPECT_EQ(exceptionTypeName(WorkbookError("x")), "WorkbookError");
}

TEST(Diagnostics, MasksConsoleLinesAndRecords) {
    std::ostringstream out;
    std::ostringstream fallback;
    Diagnostics diagnostics(out, fallback);
    diagnostics.setSecrets({"s3cr3t"});
    diagnostics.console("header s3cr3t");
    diagnostics.errorRecord(std::runtime_error("failed with s3cr3t inside"));
    EXPECT_EQ(out.str(), "header ********\n");
    EXPECT_NE(fallback.str().find("runtime_error: failed with ******** inside"), std::string::npos);
    EXPECT_EQ(fallback.str().find("s3cr3t"), std::string::npos);
}

TEST(Diagnostics, AppendsRecordsToTheOpenedLog) {
    ScopedWorkDir dir;
    std::ostringstream out;
    std::ostringstream fallback;
    Diagnostics diagnostics(out, fallback);
    EXPECT_FALSE(diagnostics.ensureErrorLog("info.log").has_value());
    diagnostics.errorRecord(std::runtime_error("one"));
    diagnostics.errorRecord(std::runtime_error("two"));
    std::ifstream log(dir.file("info.log"));
    std::string content((std::istreambuf_iterator<char>(log)), {});
    const std::regex record(
        R"(\d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d - ERROR - Exception occurred\nstd::runtime_error: one\n)"
        R"(\d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d - ERROR - Exception occurred\nstd::runtime_error: two\n)");
    EXPECT_TRUE(std::regex_match(content, record)) << content;
    EXPECT_TRUE(fallback.str().empty());
}

// A pause the cloud asks for is a warning: one line of the level WARNING, no "Exception occurred" heading, masked
// and escaped as an error record is; an error record after it keeps its own form.
TEST(Diagnostics, PausesAreWarningRecords) {
    ScopedWorkDir dir;
    std::ostringstream out, fallback;
    Diagnostics diagnostics(out, fallback);
    diagnostics.setSecrets({"s3cr3t"});
    ASSERT_FALSE(diagnostics.ensureErrorLog("info.log").has_value());
    diagnostics.errorRecord(
        CloudAskedToWait("The cloud asked to wait (429 Too Many Requests to send 1) for s3cr3t\x1b]0;"));
    diagnostics.errorRecord(std::runtime_error("after"));
    std::ifstream log(dir.file("info.log"));
    const std::string content((std::istreambuf_iterator<char>(log)), {});
    const std::regex records(
        R"(\d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d - WARNING - The cloud asked to wait \(429 Too Many Requests to send 1\) )"
        R"(for \*{8}\\x1b\]0;\n)"
        R"(\d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d - ERROR - Exception occurred\nstd::runtime_error: after\n)");
    EXPECT_TRUE(std::regex_match(content, records)) << content;
}

TEST(Diagnostics, TimeAndLevelAreNeverMasked) {
    const ScopedTimeZone utc("UTC");
    std::ostringstream out;
    std::ostringstream fallback;
    Diagnostics diagnostics(out, fallback);
    diagnostics.setSecrets({"ERROR", " - ", "Exception"});
    diagnostics.errorRecord(std::runtime_error("ERROR - inside"));
    const std::regex record(R"(\d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d - ERROR - \*{8} occurred\n)"
                            R"(std::runtime_error: \*{8} - inside\n)");
    EXPECT_TRUE(std::regex_match(fallback.str(), record)) << fallback.str();
}

#ifndef _WIN32 // a file size limit is a POSIX rlimit
TEST(Diagnostics, ARecordTheLogDoesNotTakeGoesToStandardError) {
    // A log that takes no more bytes, as on a full disk: the file size limit of this process at the log's size.
    ScopedWorkDir dir;
    std::ostringstream out;
    std::ostringstream fallback;
    Diagnostics diagnostics(out, fallback);
    ASSERT_FALSE(diagnostics.ensureErrorLog("info.log").has_value());
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = before;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    diagnostics.errorRecord(std::runtime_error("first"));
    diagnostics.errorRecord(std::runtime_error("second"));
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    // Said once on the console, and no record lost.
    EXPECT_EQ(out.str(), "An error record could not be written to info.log (File too large); it goes to "
                         "the standard error stream, as does every record that info.log does not take\n");
    EXPECT_NE(fallback.str().find("std::runtime_error: first\n"), std::string::npos) << fallback.str();
    EXPECT_NE(fallback.str().find("std::runtime_error: second\n"), std::string::npos) << fallback.str();
}
#endif

#ifndef _WIN32 // FIFOs and symbolic links as a user makes them on Linux; test_platform checks the Windows opening
// The log is opened only as the regular file its name says: a symbolic link is not followed (its target gets no
// record), and a folder, a FIFO (which would block the opening) or a device is refused with the reason.
TEST(Diagnostics, ErrorLogIsNeverALinkOrAnythingButARegularFile) {
    ScopedWorkDir dir;
    std::ofstream(dir.file("elsewhere.txt")) << "not the log\n";
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *reason;
    } cases[] = {
        {"link to a file", [&](const std::string &p) { symlink(dir.file("elsewhere.txt").c_str(), p.c_str()); },
         "it is a symbolic link, which is not followed"},
        {"link to nothing", [&](const std::string &p) { symlink(dir.file("made.txt").c_str(), p.c_str()); },
         "it is a symbolic link, which is not followed"},
        {"folder", [](const std::string &p) { mkdir(p.c_str(), 0700); }, "Is a directory"},
        {"FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, "it is not a regular file"},
        {"link to a device", [](const std::string &p) { symlink("/dev/null", p.c_str()); },
         "it is a symbolic link, which is not followed"},
        {"device", nullptr, "it is not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make ? dir.file(std::string(c.name) + ".log").string() : "/dev/null";
        if (c.make)
            c.make(path);
        std::ostringstream out;
        std::ostringstream fallback;
        Diagnostics diagnostics(out, fallback);
        const std::optional<std::string> refused = diagnostics.ensureErrorLog(path);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(*refused, "Could not open " + path + " for appending: " + c.reason);
        // The records go to the fallback stream, none to where a link points.
        diagnostics.errorRecord(std::runtime_error("kept"));
        EXPECT_NE(fallback.str().find("kept"), std::string::npos);
    }
    std::ifstream target(dir.file("elsewhere.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "not the log\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("made.txt")));
}
#endif

TEST(Diagnostics, ControlCharactersAreEscapedSoNoTextStartsALine) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"plain text, é and ☃ stay", "plain text, é and ☃ stay"},
        {"a\r\nfake - ERROR - line", R"(a\r\nfake - ERROR - line)"},
        {"tab\there", R"(tab\there)"},
        {std::string("nul\0bell\a esc\x1b[2J del\x7f", 22), R"(nul\x00bell\x07 esc\x1b[2J del\x7f)"},
        {"c1 \xc2\x85 and \xc2\x9b csi, not \xc2\xa0", "c1 \\u0085 and \\u009b csi, not \xc2\xa0"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", R"(line\u2028para\u2029)"},
        {"invalid \xff\xc2 stays", "invalid \xff\xc2 stays"},
        {"a backslash \\n is left as it is", "a backslash \\n is left as it is"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(escapeControls(c.text), c.expected) << c.text;

    std::ostringstream out;
    std::ostringstream fallback;
    Diagnostics diagnostics(out, fallback);
    diagnostics.setSecrets({"s3cr3t"});
    diagnostics.console("path in\r\n05-Mar-23 14:07:09 - ERROR - s3cr3t forged");
    diagnostics.errorRecord(std::runtime_error("No file in\n05-Mar-23 14:07:09 - ERROR - forged\r"));
    EXPECT_EQ(out.str(), "path in\\r\\n05-Mar-23 14:07:09 - ERROR - ******** forged\n");
    const std::regex record(R"(\d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d - ERROR - Exception occurred\n)"
                            R"(std::runtime_error: No file in\\n05-Mar-23 14:07:09 - ERROR - forged\\r\n)");
    EXPECT_TRUE(std::regex_match(fallback.str(), record)) << fallback.str();
}

// A form field reaches the console and the log only escaped: here the path, which the failed read names.
TEST(FormFields, ControlCharactersInAFieldForgeNoLine) {
    ScopedWorkDir dir;
    QMainWindow window;
    std::ostringstream console;
    Ui_MainWindow ui(&window, WindowParts{std::make_unique<MemoryStore>(), {}, &console});
    ui.CloudUrl_Text->setText("acme");
    ui.AdminSecToken_Text->setText("made-up-token");
    ui.ExcelPath_Text->setText("in.xlsx\r\n01-Jan-26 00:00:00 - ERROR - forged\x1b[2K");
    const auto dialogs = runAnsweringDialogs([&] { ui.runScript(); });
    ASSERT_EQ(dialogs.size(), 1u);
    std::ifstream in(dir.file("info.log"));
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    for (const std::string &text : {console.str(), log}) {
        SCOPED_TRACE(text);
        EXPECT_NE(text.find(R"(in.xlsx\r\n01-Jan-26 00:00:00 - ERROR - forged\x1b[2K)"), std::string::npos);
        EXPECT_EQ(text.find("\n01-Jan-26"), std::string::npos);
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
}

TEST(FormSecrets, ShortSecretsAreNotSearchedFor) {
    // A token of "1" or a blank, or a proxy password of "E", leaves ordinary text alone.
    struct Case {
        const char *token, *proxyPassword;
    };
    const Case cases[] = {{"1", ""}, {" ", ""}, {"", "E"}, {"1", "E"}, {"  1 2 ", " E "}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("[") + c.token + "|" + c.proxyPassword + "]");
        ScopedWorkDir dir;
        QMainWindow window;
        Ui_MainWindow ui(&window, std::make_unique<MemoryStore>());
        ui.AdminSecToken_Text->setText(c.token);
        ui.adminSecToken = c.token;
        ui.Proxy_Passwd_Text->setText(c.proxyPassword);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ui.console("Row 1 of 12: Success");
        ui.logException(std::runtime_error("ERROR 1 in E"));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "Row 1 of 12: Success\n");
        const std::regex record(R"(\d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d - ERROR - Exception occurred\n)"
                                R"(std::runtime_error: ERROR 1 in E\n)");
        EXPECT_TRUE(std::regex_match(errors, record)) << errors;
    }
}

TEST(FormSecrets, TokenAndProxyPasswordAreMaskedRawAndEncoded) {
    ScopedWorkDir dir;
    QMainWindow window;
    Ui_MainWindow ui(&window, std::make_unique<MemoryStore>());
    ui.AdminSecToken_Text->setText("tok+en/1");
    ui.Proxy_Passwd_Text->setText("pa ss@");
    ui.setExtraSecrets({"UserPass!"});
    testing::internal::CaptureStdout();
    ui.console("raw tok+en/1 pct tok%2Ben%2F1 pw pa ss@ form pa+ss%40 pct pa%20ss%40 user UserPass!");
    ui.console(R"(echo {"error":"tok+en\/1 and pa ss\u0040 and User\u0050ass!"})");
    testing::internal::CaptureStderr();
    ui.logException(std::runtime_error("securityToken=tok%2Ben%2F1 proxy pa+ss%40"));
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "raw ******** pct ******** pw ******** form ******** pct ******** user ********\n"
                   "echo {\"error\":\"******** and ******** and ********\"}\n");
    EXPECT_NE(errors.find("std::runtime_error: securityToken=******** proxy ********"), std::string::npos) << errors;
    std::ifstream log(dir.file("info.log"));
    EXPECT_FALSE(log.is_open()); // no Run yet: records went to standard error

    // A server's lower-case echo, and an accented password echoed decomposed, on the console and in the records.
    ui.Proxy_Passwd_Text->setText(QString::fromUtf8("P\xC3\xA4ss-Wort"));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ui.console("echo UserPass! userpass! pa\xCC\x88ss-wort");
    ui.logException(std::runtime_error("echo userpass! Pa\xCC\x88ss-Wort"));
    const std::string records = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "echo ******** ******** ********\n");
    EXPECT_NE(records.find("std::runtime_error: echo ******** ********\n"), std::string::npos) << records;
}

} // namespace
