// The Run command: the refusal of missing entries, the three dialogs and the error log it opens.
#include "app/ui_mainwindow.h"
#include "operations/outcome.h"
#include "tests/support/testsupport.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

namespace {

class RunTest : public ::testing::Test {
protected:
    ScopedWorkDir dir;
    QMainWindow window;
    Ui_MainWindow ui{&window};
};

struct MissingCase {
    const char *url;
    const char *token;
    const char *path;
};

TEST_F(RunTest, MissingEntryShowsAlertAndSavesNothing) {
    const MissingCase cases[] = {{"", "tok", "in.xlsx"}, {"acme", "", "in.xlsx"}, {"acme", "tok", ""}, {"", "", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) + "|" + c.path);
        ui.CloudUrl_Text->setText(c.url);
        ui.AdminSecToken_Text->setText(c.token);
        ui.ExcelPath_Text->setText(c.path);
        const auto dialogs = runAnsweringDialogs([&] { QTest::mouseClick(ui.Run_Btn, Qt::LeftButton); });
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, QStringLiteral("Alert"));
        EXPECT_EQ(dialogs[0].text, QStringLiteral("Please provide all details"));
        EXPECT_EQ(dialogs[0].icon, QMessageBox::Warning);
        EXPECT_FALSE(std::filesystem::exists(dir.file("AdminCreds.properties")));
        // The refused entries are in the run state and the form keeps them.
        EXPECT_EQ(ui.cloudUrl.value(), c.url);
        EXPECT_EQ(ui.filePath.value(), c.path);
        EXPECT_EQ(ui.CloudUrl_Text->text(), QString::fromLatin1(c.url));
    }
    // The first Run opened (created) the error log, even though it was refused.
    EXPECT_TRUE(std::filesystem::exists(dir.file("info.log")));
}

TEST_F(RunTest, BlankEntriesCountAsFilled) {
    ui.CloudUrl_Text->setText(" ");
    ui.AdminSecToken_Text->setText("  ");
    ui.ExcelPath_Text->setText(" ");
    ui.Operation_DrpDwn->setCurrentText("Delete Users");
    const auto dialogs = runAnsweringDialogs([&] { ui.runScript(); });
    ASSERT_EQ(dialogs.size(), 1u); // the operation's own failure: no workbook at " "
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Failed"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("AdminCreds.properties"))); // saved before the operation
    EXPECT_EQ(ui.cloudUrl.value(), " ");
    EXPECT_EQ(ui.adminSecToken.value(), "  ");
}

TEST_F(RunTest, DialogsShowIconTitleAndTextOnTheOneBox) {
    struct Case {
        std::function<void()> show;
        QMessageBox::Icon icon;
        const char *title;
        const char *text;
    };
    const Case cases[] = {
        {[&] { ui.setInfoMsg(); }, QMessageBox::Warning, "Alert", "Please provide all details"},
        {[&] { ui.setSuccessMsg("Operation Successful. Please refer x.xlsx file for the details"); },
         QMessageBox::Information, "Success", "Operation Successful. Please refer x.xlsx file for the details"},
        {[&] { ui.setFailureMessage("Error Occurred. Please refer console or info.log file for the details"); },
         QMessageBox::Critical, "Failed", "Error Occurred. Please refer console or info.log file for the details"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        const auto dialogs = runAnsweringDialogs(c.show);
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].icon, c.icon);
        EXPECT_EQ(dialogs[0].title, QString::fromLatin1(c.title));
        EXPECT_EQ(dialogs[0].text, QString::fromLatin1(c.text));
        EXPECT_EQ(ui.msg->standardButtons(), QMessageBox::Ok);
        EXPECT_FALSE(ui.msg->isVisible());
    }
}

// How an operation ended decides the one dialog that closes it: a stop and an ending without a word show none, a
// failure shows its reason behind "Show Details...", a refusal without a reason none, a refused token the token
// check's own text, and a failure after a refused token the failure.
TEST_F(RunTest, EachEndingShowsItsOwnDialog) {
    const std::string general = "Error Occurred. Please refer console or info.log file for the details";
    const std::string success = "Operation Successful. Please refer x.xlsx file for the details";
    const std::string expired = tokenProblemMessage(TokenProblem::Expired);
    const struct Case {
        const char *name;
        Ending ending;
        std::string message, details, reason;
        TokenProblem problem;
        bool dialog;
        const char *title;
        std::string text, informative, detailed;
    } cases[] = {
        {"done", Ending::Done, success, "2 rows written.", "", TokenProblem::None, true, "Success", success,
         "2 rows written.", ""},
        {"done saying nothing", Ending::Done, "", "", "", TokenProblem::None, false, "", "", "", ""},
        {"stopped", Ending::Stopped, "", "", "", TokenProblem::None, false, "", "", "", ""},
        {"token refused", Ending::TokenRefused, "", "", "", TokenProblem::Expired, true, "Failed", expired, "", ""},
        {"token refused, then a failure", Ending::TokenRefused, general, "", "disk full", TokenProblem::Rejected, true,
         "Failed", general, "", "disk full"},
        {"sheet faults", Ending::SheetFaults, general, "", "Nothing was sent: 2 faults", TokenProblem::None, true,
         "Failed", general, "", "Nothing was sent: 2 faults"},
        {"unreachable", Ending::Unreachable, general, "", "no response", TokenProblem::None, true, "Failed", general,
         "", "no response"},
        {"workbook failure", Ending::WorkbookFailure, general, "", "cannot write", TokenProblem::None, true, "Failed",
         general, "", "cannot write"},
        {"refused to start", Ending::Failed, "x.xlsx is being written by process 4711", "", "", TokenProblem::None,
         true, "Failed", "x.xlsx is being written by process 4711", "", ""},
        {"failed without a message", Ending::Failed, "", "", "what escaped", TokenProblem::None, true, "Failed",
         general, "", "what escaped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        outcome.ending = c.ending;
        outcome.message = c.message;
        outcome.details = c.details;
        outcome.reason = c.reason;
        outcome.problem = c.problem;
        const auto dialogs = runAnsweringDialogs([&] { ui.showOutcome(outcome); });
        if (!c.dialog) {
            EXPECT_TRUE(dialogs.empty());
            continue;
        }
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, QString::fromLatin1(c.title));
        EXPECT_EQ(dialogs[0].text.toStdString(), c.text);
        EXPECT_EQ(dialogs[0].details.toStdString(), c.informative);
        EXPECT_EQ(dialogs[0].detailedText.toStdString(), c.detailed);
    }
}

// Started from the menu there is no console to refer to: the general failure keeps its text and shows the reason
// behind "Show Details...", its secrets masked and its control characters escaped as on the console. The next
// dialog on the box has no details left over.
TEST_F(RunTest, GeneralFailureShowsItsReasonAsDetails) {
    const std::string token = "Tok-Secret-4711";
    ui.CloudUrl_Text->setText("acme");
    ui.AdminSecToken_Text->setText(QString::fromStdString(token));
    ui.ExcelPath_Text->setText(QString::fromStdString("missing " + token + " \x1b[2J.xlsx"));
    testing::internal::CaptureStdout();
    auto dialogs = runAnsweringDialogs([&] { ui.runScript(); });
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Failed"));
    EXPECT_EQ(dialogs[0].text, QStringLiteral("Error Occurred. Please refer console or info.log file for the details"));
    const std::string details = dialogs[0].detailedText.toStdString();
    EXPECT_NE(details.find("missing ******** \\x1b[2J.xlsx"), std::string::npos) << details;
    EXPECT_EQ(details.find(token), std::string::npos) << "the token shown";
    // The same words as the console's line.
    EXPECT_NE(console.find(details), std::string::npos) << console;

    dialogs = runAnsweringDialogs([&] { ui.setFailureMessage("x"); });
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialogs[0].detailedText.isEmpty());
}

TEST_F(RunTest, DialogIsApplicationModalAndBlocksTheCaller) {
    bool returned = false;
    const auto dialogs = runAnsweringDialogs(
        [&] {
            ui.setFailureMessage("x");
            returned = true;
        },
        [&](QWidget *modal) {
            EXPECT_FALSE(returned);
            EXPECT_EQ(modal, ui.msg.get());
            EXPECT_EQ(modal->windowModality(), Qt::ApplicationModal);
            QTest::keyClick(modal, Qt::Key_Escape);
        });
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(returned);
}

TEST_F(RunTest, ErrorLogThatCannotBeOpenedIsReportedAndTriedAgain) {
    std::filesystem::create_directory(dir.file("info.log")); // a directory cannot be opened as the log
    ui.CloudUrl_Text->setText("");
    testing::internal::CaptureStdout();
    runAnsweringDialogs([&] { ui.runScript(); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("info.log"), std::string::npos) << out;

    testing::internal::CaptureStderr();
    ui.logException(std::runtime_error("disk trouble"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("disk trouble"), std::string::npos);

    std::filesystem::remove(dir.file("info.log"));
    runAnsweringDialogs([&] { ui.runScript(); });
    ui.logException(std::runtime_error("now logged"));
    std::ifstream log(dir.file("info.log"));
    std::string content((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(content.find("now logged"), std::string::npos);
}

TEST_F(RunTest, TwoRunsAppendToTheSameLog) {
    std::ofstream(dir.file("info.log")) << "earlier line\n";
    runAnsweringDialogs([&] { ui.runScript(); });
    ui.logException(std::runtime_error("first"));
    runAnsweringDialogs([&] { ui.runScript(); });
    ui.logException(std::runtime_error("second"));
    std::ifstream log(dir.file("info.log"));
    std::string content((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(content.rfind("earlier line\n", 0), 0u);
    EXPECT_LT(content.find("first"), content.find("second"));
}

} // namespace
