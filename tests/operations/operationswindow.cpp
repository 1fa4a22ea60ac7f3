// The real window wired to the cloud simulator, for end-to-end tests of the operations.
#include "tests/operations/operationswindow.h"
#include "tests/service/servicetestsupport.h"
#include "tests/support/memorystore.h"

#include "service/httpclient.h"
#include "settings/credentialstore.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

// Drives the real window as a user would: the form is filled, then Run is clicked or a menu action
// triggered, and the dialogs this opens are answered and returned. What the window prints is
// collected in a string stream, and its log is read from info.log in the working directory. The
// helpers at the end start the simulator with the test token, build its scripted answers and
// search texts for secrets.
OperationsWindow::OperationsWindow(CloudSimulator &simulator)
    : OperationsWindow(simulator, std::make_unique<MemoryStore>()) {}

// The window parts point at m_window and m_console, so both must be declared before m_ui. The
// simulator's connectTo and the test CA let the client reach it under the portal's host name.
OperationsWindow::OperationsWindow(CloudSimulator &simulator, std::unique_ptr<CredentialStore> store)
    : m_ui(std::make_unique<Ui_MainWindow>(
          &m_window,
          WindowParts{std::move(store), HttpClientOptions{{}, serviceTestFile("ca.pem"), simulator.connectTo()},
                      &m_console})) {}

OperationsWindow::~OperationsWindow() {
    // The window's parts go while the window and console stream they point to still exist.
    m_ui.reset();
}

void OperationsWindow::fill(const std::string &operation, const std::string &path, const std::string &token) {
    m_ui->CloudUrl_Text->setText(QStringLiteral("https://acme.example-portal.net"));
    m_ui->AdminSecToken_Text->setText(QString::fromStdString(token));
    m_ui->ExcelPath_Text->setText(QString::fromStdString(path));
    m_ui->Operation_DrpDwn->setCurrentText(QString::fromStdString(operation));
    // Setting a text that no entry matches can leave the earlier selection in place; this reports
    // a misspelt operation.
    EXPECT_EQ(m_ui->Operation_DrpDwn->currentText().toStdString(), operation);
}

std::vector<SeenDialog> OperationsWindow::run(const std::string &operation, const std::string &path,
                                              const std::string &token) {
    fill(operation, path, token);
    // The click is passed as a function so that the dialogs it opens can be answered while it is
    // still running.
    return runAnsweringDialogs([this] { QTest::mouseClick(m_ui->Run_Btn, Qt::LeftButton); });
}

std::vector<SeenDialog> OperationsWindow::preview(const std::string &operation, const std::string &path,
                                                  const std::function<void(QWidget *)> &handler,
                                                  const std::string &token) {
    fill(operation, path, token);
    // Checked after filling, because it is the state for the picked operation that counts.
    EXPECT_TRUE(m_ui->action_PreviewChanges->isEnabled());
    return runAnsweringDialogs([this] { m_ui->action_PreviewChanges->trigger(); }, handler);
}

std::vector<SeenDialog> OperationsWindow::retry(const std::string &operation, const std::string &path,
                                                const std::string &token) {
    fill(operation, path, token);
    EXPECT_TRUE(m_ui->action_RetryRows->isEnabled());
    return runAnsweringDialogs([this] { m_ui->action_RetryRows->trigger(); });
}

std::string OperationsWindow::errorLog() const {
    // A log file that does not exist gives an empty string, so a check that some text is absent
    // passes then too.
    std::ifstream in(m_dir.file("info.log"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<CloudSimulator> startOperationsSimulator() {
    CloudSimulatorOptions options;
    options.token = kTestToken;
    return startTestSimulator(options);
}

// The secrets must not be empty: an empty one is found at position 0 of any text and fails the
// test.
void expectNoSecrets(const std::string &text, const std::vector<std::string> &secrets, const std::string &where) {
    for (const std::string &secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret shows in " << where;
}

ScriptedAnswer scripted(int status, std::string body, std::string contentType,
                        std::vector<std::pair<std::string, std::string>> headers) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.contentType = std::move(contentType);
    answer.headers = std::move(headers);
    return answer;
}
