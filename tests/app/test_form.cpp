// The form's reactions: the proxy section, the path button's label and the file chooser.
#include "app/ui_mainwindow.h"
#include "tests/support/testsupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Drives the form with simulated clicks, key presses and combo choices, then reads its widgets
// back. The fixture builds the form on a window and shows it before each test body runs.
// proxyState() folds the proxy section into one short text, which the proxy tests compare with the
// three constants declared after the class. The path tests switch the operation, which relabels
// the path button, and check that the file chooser then opens or saves to match.
class FormTest : public ::testing::Test {
protected:
    // The members below are built before this body runs, so the window already holds the form when
    // it is shown.
    FormTest() { window.show(); }

    // Check states and enabled states of the proxy section, as one comparable text.
    std::string proxyState() const {
        // Upper case means checked and 1 means enabled: "Pc 11111 0000" is proxy on, credentials
        // off, the host and port widgets and the credentials box enabled, the user and password
        // widgets disabled.
        std::string state;
        state += ui.Proxy_CheckBox->isChecked() ? "P" : "p";
        state += ui.Proxy_Credentials->isChecked() ? "C" : "c";
        state += " ";
        // The element type is spelled out because a braced list that mixes labels, line edits and
        // a check box has no single type to deduce.
        for (QWidget *widget :
             std::initializer_list<QWidget *>{ui.Proxy_Host_Label, ui.Proxy_Host_Text, ui.Proxy_Port_Label,
                                              ui.Proxy_Port_Text, ui.Proxy_Credentials})
            state += widget->isEnabled() ? "1" : "0";
        state += " ";
        for (QWidget *widget : std::initializer_list<QWidget *>{ui.Proxy_User_Label, ui.Proxy_User_Text,
                                                                ui.Proxy_Passwd_Label, ui.Proxy_Passwd_Text})
            state += widget->isEnabled() ? "1" : "0";
        return state;
    }

    ScopedWorkDir dir;
    QMainWindow window;
    // Declared after the window it is built on, so it is destroyed before it.
    Ui_MainWindow ui{&window};
};

const char *const kNoProxy = "pc 00000 0000";
const char *const kProxyOnly = "Pc 11111 0000";
const char *const kProxyWithCredentials = "PC 11111 1111";

TEST_F(FormTest, ProxySectionFollowsItsThreeStatesAndKeepsTexts) {
    EXPECT_EQ(proxyState(), kNoProxy);
    QTest::mouseClick(ui.Proxy_CheckBox, Qt::LeftButton);
    EXPECT_EQ(proxyState(), kProxyOnly);
    QTest::mouseClick(ui.Proxy_Credentials, Qt::LeftButton);
    EXPECT_EQ(proxyState(), kProxyWithCredentials);
    // Typed while all four fields are enabled; the checks at the end show that switching the
    // section off and on keeps these texts.
    ui.Proxy_Host_Text->setText("proxy.local");
    ui.Proxy_Port_Text->setText("3128");
    ui.Proxy_User_Text->setText("alice");
    ui.Proxy_Passwd_Text->setText("pw");

    QTest::mouseClick(ui.Proxy_CheckBox, Qt::LeftButton); // off: credentials unchecked and disabled
    EXPECT_EQ(proxyState(), kNoProxy);
    QTest::mouseClick(ui.Proxy_CheckBox, Qt::LeftButton); // on again: credentials stay unchecked
    EXPECT_EQ(proxyState(), kProxyOnly);
    // On and off again: unchecking credentials alone disables the user and password widgets but
    // leaves host and port enabled.
    QTest::mouseClick(ui.Proxy_Credentials, Qt::LeftButton);
    QTest::mouseClick(ui.Proxy_Credentials, Qt::LeftButton);
    EXPECT_EQ(proxyState(), kProxyOnly);

    EXPECT_EQ(ui.Proxy_Host_Text->text(), QStringLiteral("proxy.local"));
    EXPECT_EQ(ui.Proxy_Port_Text->text(), QStringLiteral("3128"));
    EXPECT_EQ(ui.Proxy_User_Text->text(), QStringLiteral("alice"));
    EXPECT_EQ(ui.Proxy_Passwd_Text->text(), QStringLiteral("pw"));
}

TEST_F(FormTest, SpaceBarOnACheckBoxRunsItsHandler) {
    ui.Proxy_CheckBox->setFocus();
    QTest::keyClick(ui.Proxy_CheckBox, Qt::Key_Space);
    EXPECT_EQ(proxyState(), kProxyOnly);
    // A disabled widget does not take focus, so the proxy has to be switched on before this.
    ui.Proxy_Credentials->setFocus();
    QTest::keyClick(ui.Proxy_Credentials, Qt::Key_Space);
    EXPECT_EQ(proxyState(), kProxyWithCredentials);
}

TEST_F(FormTest, OperationChoiceRelabelsThePathButtonAndKeepsThePath) {
    ui.ExcelPath_Text->setText("/data/users.xlsx");
    // Create Users, the initial choice, comes last so that selecting it is a real change. From the
    // second case on, each step flips the label.
    const std::pair<const char *, const char *> cases[] = {
        {"Update Users", "Input Excel File Path"}, {"Export Devices List", "Output Excel File Path"},
        {"Delete Users", "Input Excel File Path"}, {"Export Users List", "Output Excel File Path"},
        {"Create Users", "Input Excel File Path"},
    };
    for (const auto &[operation, label] : cases) {
        // In a list that is not editable this selects the matching item, and does nothing when no
        // item has that text.
        ui.Operation_DrpDwn->setCurrentText(operation);
        EXPECT_EQ(ui.ExcelPath_Btn->text(), QString::fromLatin1(label)) << operation;
        EXPECT_EQ(ui.ExcelPath_Text->text(), QStringLiteral("/data/users.xlsx"));
    }
}

TEST_F(FormTest, FileChooserOpensOrSavesByTheButtonLabelAndCancelEmptiesThePath) {
    const std::string existing = dir.file("input.xlsx").string();
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // chooser is asked to open it.
    std::ofstream(existing) << "x";
    const std::string fresh = dir.file("out.xlsx").string();

    auto choose = [&](const std::string &path, QFileDialog::AcceptMode *mode) {
        // The click does not return while the chooser is open, so the second callback has to
        // answer it from inside.
        return runAnsweringDialogs([&] { QTest::mouseClick(ui.ExcelPath_Btn, Qt::LeftButton); },
                                   [&](QWidget *modal) {
                                       auto *dialog = qobject_cast<QFileDialog *>(modal);
                                       ASSERT_NE(dialog, nullptr);
                                       *mode = dialog->acceptMode();
                                       EXPECT_EQ(dialog->parent(), nullptr);
                                       EXPECT_TRUE(dialog->nameFilters().join("").isEmpty() ||
                                                   dialog->nameFilters() == QStringList{"All Files (*)"});
                                       // An empty path stands for Cancel.
                                       if (path.empty()) {
                                           dialog->reject();
                                       } else {
                                           dialog->selectFile(QString::fromStdString(path));
                                           // accept() is protected in QFileDialog but public in
                                           // QDialog; being virtual, the call through the base
                                           // still runs the file dialog's own version.
                                           static_cast<QDialog *>(dialog)->accept();
                                       }
                                   });
    };

    QFileDialog::AcceptMode mode{};
    choose(existing, &mode);
    EXPECT_EQ(mode, QFileDialog::AcceptOpen);
    EXPECT_EQ(ui.ExcelPath_Text->text(), QDir::toNativeSeparators(QString::fromStdString(existing)));

    ui.Operation_DrpDwn->setCurrentText("Export Users List");
    EXPECT_EQ(ui.ExcelPath_Text->text(),
              QDir::toNativeSeparators(QString::fromStdString(existing))); // kept after the switch
    choose(fresh, &mode);
    EXPECT_EQ(mode, QFileDialog::AcceptSave);
    EXPECT_EQ(ui.ExcelPath_Text->text(), QDir::toNativeSeparators(QString::fromStdString(fresh)));
    EXPECT_FALSE(std::filesystem::exists(fresh)); // only a name: nothing is written

    choose("", &mode);
    // The field held the path of out.xlsx until now, so the empty text comes from the cancel. A
    // null QString equals an empty one.
    EXPECT_EQ(ui.ExcelPath_Text->text(), QString());
}

} // namespace
