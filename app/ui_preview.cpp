// Ui_MainWindow's Batch menu: the preview of a batch with the window's adapters, and the dialog that ends it.
#include "app/ui_mainwindow.h"

#include "app/busywindow.h"
#include "operations/operationcore.h"
#include "operations/targetlock.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace {

// The batch the drop-down names, or null for an export.
const BatchParameters *chosenBatch(const QString &operation) {
    for (const BatchParameters *batch : {&createUsersBatch(), &updateUsersBatch(), &deleteUsersBatch()}) {
        if (operation == QString::fromStdString(batch->title))
            return batch;
    }
    return nullptr;
}

// The window's reporter, except that a preview that ends well says so in its own dialog, shown once the window is
// free again, so that "Run Now" can start the batch.
class PreviewReporter : public Reporter {
public:
    explicit PreviewReporter(Reporter &window) : m_window(window) {}
    void console(const std::string &line) override { m_window.console(line); }
    void errorRecord(const std::exception &error) override { m_window.errorRecord(error); }
    void setRowSecrets(std::vector<std::string> secrets) override { m_window.setRowSecrets(std::move(secrets)); }
    void progress(const std::string &text) override { m_window.progress(text); }
    void tokenRefused(TokenProblem problem) override { m_window.tokenRefused(problem); }
    void succeeded(const std::string &, const std::string &) override {}
    void failed(const std::string &message) override { m_window.failed(message); }
    void failedBecause(const std::string &message, const std::string &reason) override {
        m_window.failedBecause(message, reason);
    }
    StopCause stopRequested() override { return m_window.stopRequested(); }
    void paused(const CloudPause &pause, const std::string &status) override { m_window.paused(pause, status); }
    StopCause waitUntil(std::chrono::steady_clock::time_point until) override { return m_window.waitUntil(until); }
    void rowDone(const RowReport &row) override { m_window.rowDone(row); }
    void pageDone(const PageReport &page) override { m_window.pageDone(page); }

private:
    Reporter &m_window;
};

} // namespace

void Ui_MainWindow::updateBatchMenu() {
    action_PreviewChanges->setEnabled(!BusyWindow::active() && chosenBatch(Operation_DrpDwn->currentText()));
}

void Ui_MainWindow::previewChanges() {
    const BatchParameters *batch = chosenBatch(Operation_DrpDwn->currentText());
    if (!batch || !acceptRun())
        return;

    PreviewSummary result;
    const bool windowOpen = runOperation(stoppingAfterPage(), [&](RequestPort &port, Reporter &reporter) {
        PreviewReporter previewReporter(reporter);
        if (const auto lock = lockForOperation(previewPath(*batch, {}), previewReporter))
            result =
                previewOperation(*batch, {filePath.value_or(std::string()), getBaseUri(), {}}, port, previewReporter);
    });
    // A preview that failed has shown its dialog already; a closed window wants no more questions.
    if (!windowOpen || !result.written || !result.preview)
        return;
    // The batch reads the users again before it sends, so that its log's Undo sheet holds what it changed.
    if (showPreviewDialog(previewCountsText(*result.preview), result.path) && acceptRun())
        runOperation(stoppingAfterRow(), [&](RequestPort &port, Reporter &reporter) {
            BatchFiles files{filePath.value_or(std::string()), getBaseUri(), {}};
            files.undo = true;
            if (const auto lock = lockForOperation(batch->logFile, reporter))
                runBatch(*batch, files, port, reporter, excelDF);
        });
}

bool Ui_MainWindow::showPreviewDialog(const std::string &counts, const std::string &path) {
    QMessageBox &box = *msg;
    const QString workbook = QString::fromStdString(path);
    box.setIcon(QMessageBox::Information);
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(counts));
    box.setInformativeText(QStringLiteral("Nothing was changed. Preview workbook: ") + workbook);
    box.setWindowTitle(QStringLiteral("Preview"));
    box.setStandardButtons(QMessageBox::NoButton);
    QPushButton *open = box.addButton(QStringLiteral("Open Preview"), QMessageBox::ActionRole);
    QPushButton *runNow = box.addButton(QStringLiteral("Run Now"), QMessageBox::AcceptRole);
    QPushButton *close = box.addButton(QStringLiteral("Close"), QMessageBox::RejectRole);
    box.setDefaultButton(open);
    box.setEscapeButton(close);

    // Opening the workbook keeps the dialog, so that the batch can still be run once the preview has been read.
    QObject::disconnect(open, &QPushButton::clicked, nullptr, nullptr);
    QObject::connect(open, &QPushButton::clicked, &box, [this, &box, workbook] {
        const QString file = QFileInfo(workbook).absoluteFilePath();
        if (QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
            return;
        console("The preview workbook could not be opened by the desktop: " + file.toStdString());
        box.setInformativeText(QStringLiteral("Nothing was changed. The desktop could not open the preview workbook; "
                                              "please open it yourself: ") +
                               file);
    });

    bool run = false;
    QObject::connect(runNow, &QPushButton::clicked, &box, [&run] { run = true; });
    box.exec();
    for (QPushButton *button : {open, runNow, close}) {
        box.removeButton(button);
        delete button;
    }
    return run;
}
