// Ui_MainWindow's Batch menu: the preview of a batch with the window's adapters and the dialog that ends it, and
// the retry of the rows of a log that did not succeed.
#include "app/ui_mainwindow.h"

#include "app/busywindow.h"
#include "operations/operationcore.h"
#include "operations/retry.h"
#include "operations/sync.h"
#include "operations/targetlock.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QInputDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace {

// The batch the drop-down names, or null for an export.
const BatchParameters *chosenBatch(const QString &operation) {
    return batchKindTitled(operation.toStdString());
}

// A preview that ends well says so in its own dialog, shown once the window is free again, so that "Run Now" can
// start the batch: the dialog that closes the operation is left to its failures.
Outcome failuresOnly(Outcome outcome) {
    if (closingOf(outcome) == Closing::Success)
        outcome.message.clear();
    return outcome;
}

} // namespace

void Ui_MainWindow::updateBatchMenu() {
    const bool idle = !BusyWindow::active();
    const bool enabled = idle && chosenBatch(Operation_DrpDwn->currentText());
    action_PreviewChanges->setEnabled(enabled);
    action_RetryRows->setEnabled(enabled);
    action_SyncUsers->setEnabled(idle);
}

void Ui_MainWindow::retryRows() {
    const BatchParameters *batch = chosenBatch(Operation_DrpDwn->currentText());
    if (!batch || !acceptRun())
        return;
    runOperation(stoppingAfterRow(), [&](RequestPort &port, Reporter &reporter) {
        return underLock(batch->logFile, reporter, [&] {
            return retryBatch(*batch, {batch->logFile, filePath.value_or(std::string()), getBaseUri()}, port, reporter,
                              excelDF);
        });
    });
}

void Ui_MainWindow::previewChanges() {
    const BatchParameters *batch = chosenBatch(Operation_DrpDwn->currentText());
    if (!batch || !acceptRun())
        return;

    PreviewSummary result;
    const bool windowOpen = runOperation(stoppingAfterPage(), [&](RequestPort &port, Reporter &reporter) {
        return failuresOnly(underLock(previewPath(*batch, {}), reporter, [&] {
            result = previewOperation(*batch, {filePath.value_or(std::string()), getBaseUri(), {}}, port, reporter);
            return result;
        }));
    });
    // A preview that failed has shown its dialog already; a closed window wants no more questions.
    if (!windowOpen || !result.written || !result.preview)
        return;
    // The batch reads the users again before it sends, so that its log's Undo sheet holds what it changed.
    if (showPreviewDialog(previewCountsText(*result.preview), result.path) && acceptRun())
        runOperation(stoppingAfterRow(), [&](RequestPort &port, Reporter &reporter) {
            BatchFiles files{filePath.value_or(std::string()), getBaseUri(), {}};
            files.undo = true;
            return underLock(batch->logFile, reporter,
                             [&] { return runBatch(*batch, files, port, reporter, excelDF); });
        });
}

bool Ui_MainWindow::showPreviewDialog(const std::string &counts, const std::string &path) {
    QMessageBox &box = *msg;
    const QString workbook = QString::fromStdString(path);
    box.setIcon(QMessageBox::Information);
    box.setTextFormat(Qt::PlainText);
    box.setDetailedText(QString()); // the box is shared: an earlier failure's reason is no part of this one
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

void Ui_MainWindow::syncUsersFromRoster() {
    if (!acceptRun())
        return;
    QMessageBox &box = *msg;
    box.setIcon(QMessageBox::Question);
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(QStringLiteral("Sync Users"));
    box.setDetailedText(QString()); // the box is shared: an earlier failure's reason is no part of this one
    box.setText(QStringLiteral("What becomes of the cloud's users that the roster does not name?"));
    box.setInformativeText(QStringLiteral("The sheet SyncUsers of ") + QString::fromStdString(*filePath) +
                           QStringLiteral(" is compared with the cloud's users first; nothing is changed before "
                                          "you choose Run Now."));
    box.setStandardButtons(QMessageBox::NoButton);
    const std::pair<const char *, AbsentUsers> choices[] = {
        {"Keep", AbsentUsers::Keep}, {"Disable", AbsentUsers::Disable}, {"Delete", AbsentUsers::Delete}};
    std::vector<std::pair<QPushButton *, AbsentUsers>> buttons;
    for (const auto &[label, absent] : choices)
        buttons.emplace_back(box.addButton(QString::fromLatin1(label), QMessageBox::AcceptRole), absent);
    QPushButton *cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    std::vector<QPushButton *> added = {cancel};
    for (const auto &choice : buttons)
        added.push_back(choice.first);
    box.setDefaultButton(buttons.front().first);
    box.setEscapeButton(cancel);
    box.exec();
    std::optional<AbsentUsers> chosen;
    for (const auto &[button, absent] : buttons)
        if (box.clickedButton() == button)
            chosen = absent;
    for (QPushButton *button : added) {
        box.removeButton(button);
        delete button;
    }
    if (!chosen)
        return;

    SyncOptions options;
    options.absent = *chosen;
    SyncSummary result;
    const BatchFiles files{*filePath, getBaseUri(), {}};
    const bool windowOpen = runOperation(stoppingAfterPage(), [&](RequestPort &port, Reporter &reporter) {
        // The sync's log is its lock, for the preview as for the run, as tessaron sync takes it.
        return failuresOnly(underLock(kSyncLogFile, reporter, [&] {
            result = syncUsers(files, options, port, reporter);
            return result;
        }));
    });
    if (!windowOpen || !result.previewWritten || !result.plan)
        return;
    if (!showPreviewDialog(syncCountsText(*result.plan), result.previewPath) || BusyWindow::active())
        return;

    // Past the guard, the administrator types the number of removals, as tessaron takes --confirm-removals.
    const SyncPlan &plan = *result.plan;
    const std::size_t removals = plan.counts.removals();
    if (removals > removalLimit(plan.cloudUsers, std::nullopt)) {
        bool typed = false;
        const QString number = QInputDialog::getText(
            m_window, QStringLiteral("Sync Users"),
            QString::fromStdString("This sync would disable or delete " + std::to_string(removals) + " of the " +
                                   std::to_string(plan.cloudUsers) +
                                   " users of the cloud. Type that number to go ahead:"),
            QLineEdit::Normal, QString(), &typed);
        if (!typed)
            return;
        bool isNumber = false;
        const qulonglong confirmed = number.trimmed().toULongLong(&isNumber);
        options.confirmRemovals = isNumber ? static_cast<std::size_t>(confirmed) : removals + 1;
    }
    runOperation(stoppingAfterRow(), [&](RequestPort &port, Reporter &reporter) {
        return underLock(kSyncLogFile, reporter, [&] { return applySync(plan, files, options, port, reporter); });
    });
}
