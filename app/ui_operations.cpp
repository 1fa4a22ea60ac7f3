// Ui_MainWindow's five operations: each builds the adapters (a request port over the window's HTTP client, a
// reporter over the console, status bar and dialogs) and runs the operation's core on a worker thread while the
// window is busy.
#include "app/ui_mainwindow.h"

#include "app/busywindow.h"
#include "buildconfig.h"
#include "operations/operationcore.h"
#include "operations/outcome.h"
#include "operations/targetlock.h"
#include "service/requestlayer.h"

#include <QAction>
#include <QStatusBar>

namespace {

// The console, error log, status bar and dialogs of the window as the operations' reporter. The operation runs on a
// worker thread: every report is a call queued to the window's thread, in order; the dialogs and error records wait
// until they have been made.
class WindowReporter : public Reporter {
public:
    WindowReporter(Ui_MainWindow &ui, BusyWindow &busy) : m_ui(ui), m_busy(busy) {}
    void console(const std::string &line) override {
        m_busy.post([this, line] { m_ui.console(line); });
    }
    void errorRecord(const std::exception &error) override {
        m_busy.callAndWait([&] { m_ui.logException(error); });
    }
    void setRowSecrets(std::vector<std::string> secrets) override {
        m_busy.post([this, secrets = std::move(secrets)]() mutable { m_ui.setExtraSecrets(std::move(secrets)); });
    }
    void progress(const std::string &text) override { m_busy.postProgress(text); }
    StopCause stopRequested() override { return m_busy.stopRequested() ? StopCause::WindowClosed : StopCause::None; }
    bool stopUrgent() override { return m_busy.stopUrgent(); }
    StopCause waitUntil(std::chrono::steady_clock::time_point until) override {
        return m_busy.waitUntil(until) ? StopCause::WindowClosed : StopCause::None;
    }

private:
    Ui_MainWindow &m_ui;
    BusyWindow &m_busy;
};

// The window's request port: one sender, over the window's HTTP client, with the token, proxy and Cloud URL the
// form held when the operation started (the form takes no change while it works). The run state (`response` and the
// outcome lists) is kept on the window's thread.
class WindowRequestPort : public RequestPort {
public:
    WindowRequestPort(Ui_MainWindow &ui, BusyWindow &busy, Reporter &reporter, RequestSettings settings)
        : m_ui(ui), m_busy(busy), m_reporter(reporter), m_settings(std::move(settings)) {}
    RequestSettings settings() override { return m_settings; }
    RequestOutcome send(const ServiceRequest &request) override {
        SentRequest sent = sendAs(0, request);
        reportSent(sent, m_reporter);
        return std::move(sent.outcome);
    }
    SentRequest sendAs(std::size_t, const ServiceRequest &request) override {
        SentRequest sent;
        sent.outcome =
            sendRequest(m_ui.httpClient(), request, [&sent](const std::string &line) { sent.traces.push_back(line); });
        m_busy.post([this, outcome = sent.outcome] { m_ui.keepOutcome(outcome); });
        return sent;
    }
    void startBatch() override {
        m_busy.post([this] {
            m_ui.requestStatus.clear();
            m_ui.requestResponse.clear();
        });
    }
    void setGiveUp(std::function<bool()> giveUp) override { m_ui.httpClient().setGiveUp(std::move(giveUp)); }

private:
    Ui_MainWindow &m_ui;
    BusyWindow &m_busy;
    Reporter &m_reporter;
    RequestSettings m_settings;
};

} // namespace

Outcome Ui_MainWindow::underLock(const std::string &target, Reporter &reporter,
                                 const std::function<Outcome()> &operation) {
    Outcome refused;
    const std::optional<TargetLock> lock = lockForOperation(target, reporter, refused);
    return lock ? operation() : refused;
}

void Ui_MainWindow::showOutcome(const Outcome &outcome) {
    switch (closingOf(outcome)) {
    case Closing::None:
        break;
    case Closing::Success:
        setSuccessMsg(outcome.message, outcome.details);
        break;
    case Closing::Failure:
        setFailureMessage(outcome.message.empty() ? kGeneralFailure : outcome.message, outcome.reason);
        break;
    case Closing::TokenRefused:
        setFailureMessage(tokenProblemMessage(outcome.problem));
        break;
    }
}

bool Ui_MainWindow::runOperation(const QString &stopping,
                                 const std::function<Outcome(RequestPort &, Reporter &)> &operation) {
    bool closed = false;
    // Before the busy window first lets events through.
    action_PreviewChanges->setEnabled(false);
    action_RetryRows->setEnabled(false);
    action_SyncUsers->setEnabled(false);
    {
        BusyWindow busy(*m_window, *statusbar, stopping);
        if (busy.closeAsked()) {
            // Closed while the settings were saved (a keyring prompt, say): nothing is read, sent or written.
            console("The operation was not started: the window was closed");
            closed = true;
        } else {
            WindowReporter reporter(*this, busy);
            WindowRequestPort port(*this, busy, reporter, requestSettings());
            Outcome outcome;
            busy.run([&] { outcome = operation(port, reporter); });
            setExtraSecrets({});
            closed = busy.closeAsked();
            // The window is given back before the dialog that closes the operation.
            if (closingOf(outcome) != Closing::None) {
                busy.release();
                showOutcome(outcome);
            }
        }
    }
    updateBatchMenu();
    return !closed;
}

void Ui_MainWindow::createUsers() {
    runOperation(stoppingAfterRow(), [this](RequestPort &port, Reporter &reporter) {
        return underLock(createUsersBatch().logFile, reporter, [&] {
            return runBatch(createUsersBatch(), {filePath.value_or(std::string()), getBaseUri(), {}}, port, reporter,
                            excelDF);
        });
    });
}

void Ui_MainWindow::updateUsers() {
    runOperation(stoppingAfterRow(), [this](RequestPort &port, Reporter &reporter) {
        return underLock(updateUsersBatch().logFile, reporter, [&] {
            return runBatch(updateUsersBatch(), {filePath.value_or(std::string()), getBaseUri(), {}}, port, reporter,
                            excelDF);
        });
    });
}

void Ui_MainWindow::deleteUsers() {
    runOperation(stoppingAfterRow(), [this](RequestPort &port, Reporter &reporter) {
        return underLock(deleteUsersBatch().logFile, reporter, [&] {
            return runBatch(deleteUsersBatch(), {filePath.value_or(std::string()), getBaseUri(), {}}, port, reporter,
                            excelDF);
        });
    });
}

void Ui_MainWindow::expDeviceList() {
    runOperation(stoppingAfterHandsetList(), [this](RequestPort &port, Reporter &reporter) {
        return underLock(filePath.value_or(std::string()), reporter, [&] {
            return exportDevices(filePath.value_or(std::string()), getDevicesBaseUri(),
                                 adminSecToken.value_or(std::string()), port, reporter);
        });
    });
}

void Ui_MainWindow::expUsersList() {
    runOperation(stoppingAfterPage(), [this](RequestPort &port, Reporter &reporter) {
        return underLock(filePath.value_or(std::string()), reporter,
                         [&] { return exportUsers(filePath.value_or(std::string()), getBaseUri(), port, reporter); });
    });
}
