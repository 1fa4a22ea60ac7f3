// The real window wired to the cloud simulator, for end-to-end tests of the operations.
#pragma once

#include "app/ui_mainwindow.h"
#include "cloudsim/cloudsimulator.h"
#include "tests/support/testsupport.h"

#include "settings/credentialstore.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The made-up token the simulator accepts in these tests: a plus sign and a blank make it need encoding.
inline constexpr const char kTestToken[] = "tok+en 4711/Test";

// One window in a fresh working directory, its HTTP client trusting the simulator and sent to it.
class OperationsWindow {
public:
    explicit OperationsWindow(CloudSimulator &simulator);
    // The same, with a credential store of the test's own.
    OperationsWindow(CloudSimulator &simulator, std::unique_ptr<CredentialStore> store);
    ~OperationsWindow();

    // Fills the form, picks the operation, clicks Run and answers every dialog; returns the dialogs seen.
    std::vector<SeenDialog> run(const std::string &operation, const std::string &path,
                                const std::string &token = kTestToken);
    // Fills the form the same way, picks the operation and chooses Batch > Preview Changes…; `handler` answers
    // each dialog (by default it is closed). Returns the dialogs seen.
    std::vector<SeenDialog> preview(const std::string &operation, const std::string &path,
                                    const std::function<void(QWidget *)> &handler = {},
                                    const std::string &token = kTestToken);

    // The same for Batch > Retry Rows That Did Not Succeed.
    std::vector<SeenDialog> retry(const std::string &operation, const std::string &path,
                                  const std::string &token = kTestToken);

    std::filesystem::path file(const std::string &name) const { return m_dir.file(name); }
    std::string console() const { return m_console.str(); }
    std::string errorLog() const;

    Ui_MainWindow &ui() { return *m_ui; }

private:
    void fill(const std::string &operation, const std::string &path, const std::string &token);

    ScopedWorkDir m_dir;
    std::ostringstream m_console; // the window's console
    QMainWindow m_window;
    std::unique_ptr<Ui_MainWindow> m_ui;
};

// A simulator on a free loopback port with the test certificate, accepting only kTestToken.
std::unique_ptr<CloudSimulator> startOperationsSimulator();

// The general failure dialog's text, and the test passwords that must never show.
inline constexpr const char kGeneralFailure[] = "Error Occurred. Please refer console or info.log file for the details";

// Fails the current test when a secret shows in the text.
void expectNoSecrets(const std::string &text, const std::vector<std::string> &secrets, const std::string &where);

// A scripted answer of the simulator.
ScriptedAnswer scripted(int status, std::string body, std::string contentType = "application/json",
                        std::vector<std::pair<std::string, std::string>> headers = {});
