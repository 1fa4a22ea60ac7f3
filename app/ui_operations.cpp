// Ui_MainWindow's five operations: each builds the adapters (a request port over the request members, a reporter
// over the console, status bar and dialogs) and runs the operation's core while the window is busy.
#include "app/ui_mainwindow.h"

#include "app/busywindow.h"
#include "buildconfig.h"
#include "operations/operationcore.h"
#include "operations/targetlock.h"

#include <QAction>
#include <QStatusBar>

namespace {

// The request members of the window as the operations' request port.
class WindowRequestPort : public RequestPort {
public:
    explicit WindowRequestPort(Ui_MainWindow &ui) : m_ui(ui) {}
    RequestSettings settings() override { return m_ui.requestSettings(); }
    RequestOutcome send(const ServiceRequest &request) override { return m_ui.request(request); }
    void startBatch() override {
        m_ui.requestStatus.clear();
        m_ui.requestResponse.clear();
    }

private:
    Ui_MainWindow &m_ui;
};

// The console, error log, status bar and dialogs of the window as the operations' reporter.
class WindowReporter : public Reporter {
public:
    WindowReporter(Ui_MainWindow &ui, BusyWindow &busy) : m_ui(ui), m_busy(busy) {}
    void console(const std::string &line) override { m_ui.console(line); }
    void errorRecord(const std::exception &error) override { m_ui.logException(error); }
    void setRowSecrets(std::vector<std::string> secrets) override { m_ui.setExtraSecrets(std::move(secrets)); }
    void progress(const std::string &text) override { m_busy.showProgress(QString::fromStdString(text)); }
    void tokenRefused(TokenProblem problem) override {
        m_busy.release();
        m_ui.setFailureMessage(tokenProblemMessage(problem));
    }
    void succeeded(const std::string &message, const std::string &details) override {
        m_busy.release();
        m_ui.setSuccessMsg(message, details);
    }
    void failed(const std::string &message) override {
        m_busy.release();
        m_ui.setFailureMessage(message);
    }
    void failedBecause(const std::string &message, const std::string &reason) override {
        m_busy.release();
        m_ui.setFailureMessage(message, reason);
    }
    StopCause stopRequested() override { return m_busy.stopRequested() ? StopCause::WindowClosed : StopCause::None; }
    StopCause waitUntil(std::chrono::steady_clock::time_point until) override {
        return m_busy.waitUntil(until) ? StopCause::WindowClosed : StopCause::None;
    }

private:
    Ui_MainWindow &m_ui;
    BusyWindow &m_busy;
};

} // namespace

bool Ui_MainWindow::runOperation(const QString &stopping,
                                 const std::function<void(RequestPort &, Reporter &)> &operation) {
    bool closed = false;
    // Before the busy window first lets events through.
    action_PreviewChanges->setEnabled(false);
    action_RetryRows->setEnabled(false);
    action_SyncUsers->setEnabled(false);
    {
        BusyWindow busy(*m_window, *statusbar, httpClient(), stopping);
        if (busy.closeAsked()) {
            // Closed while the settings were saved (a keyring prompt, say): nothing is read, sent or written.
            console("The operation was not started: the window was closed");
            closed = true;
        } else {
            WindowRequestPort port(*this);
            WindowReporter reporter(*this, busy);
            operation(port, reporter);
            setExtraSecrets({});
            closed = busy.closeAsked();
        }
    }
    updateBatchMenu();
    return !closed;
}

void Ui_MainWindow::createUsers() {
    runOperation(stoppingAfterRow(), [this](RequestPort &port, Reporter &reporter) {
        if (const auto lock = lockForOperation(createUsersBatch().logFile, reporter))
            runBatch(createUsersBatch(), {filePath.value_or(std::string()), getBaseUri(), {}}, port, reporter, excelDF);
    });
}

void Ui_MainWindow::updateUsers() {
    runOperation(stoppingAfterRow(), [this](RequestPort &port, Reporter &reporter) {
        if (const auto lock = lockForOperation(updateUsersBatch().logFile, reporter))
            runBatch(updateUsersBatch(), {filePath.value_or(std::string()), getBaseUri(), {}}, port, reporter, excelDF);
    });
}

void Ui_MainWindow::deleteUsers() {
    runOperation(stoppingAfterRow(), [this](RequestPort &port, Reporter &reporter) {
        if (const auto lock = lockForOperation(deleteUsersBatch().logFile, reporter))
            runBatch(deleteUsersBatch(), {filePath.value_or(std::string()), getBaseUri(), {}}, port, reporter, excelDF);
    });
}

void Ui_MainWindow::expDeviceList() {
    runOperation(stoppingAfterHandsetList(), [this](RequestPort &port, Reporter &reporter) {
        if (const auto lock = lockForOperation(filePath.value_or(std::string()), reporter))
            exportDevices(filePath.value_or(std::string()), getDevicesBaseUri(), adminSecToken.value_or(std::string()),
                          port, reporter);
    });
}

void Ui_MainWindow::expUsersList() {
    runOperation(stoppingAfterPage(), [this](RequestPort &port, Reporter &reporter) {
        if (const auto lock = lockForOperation(filePath.value_or(std::string()), reporter))
            exportUsers(filePath.value_or(std::string()), getBaseUri(), port, reporter);
    });
}
