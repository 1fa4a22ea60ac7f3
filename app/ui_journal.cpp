// Ui_MainWindow's offer, at start-up, to write the log of a batch that did not finish from the journal it left.
#include "app/ui_mainwindow.h"

#include "operations/journal.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

namespace {

// The journal's start as the local time of this machine, "19-Dec-26 20:30:01" as the error log writes times.
QString localStart(const std::string &started) {
    // A start given in UTC is shifted to local time: 2026-12-19T19:30:01Z reads 19-Dec-26 20:30:01
    // one hour east. The C locale keeps the month names English, and a text that does not parse is
    // shown as it stands.
    const QDateTime when = QDateTime::fromString(QString::fromStdString(started), Qt::ISODate);
    return when.isValid() ? QLocale::c().toString(when.toLocalTime(), QStringLiteral("dd-MMM-yy HH:mm:ss"))
                          : QString::fromStdString(started);
}

} // namespace

// Returns how many logs were written. Each journal has its own try block, so one that fails is
// reported and the next is still offered.
int Ui_MainWindow::offerPendingJournals() {
    int written = 0;
    for (const std::string &path : findJournals(QDir::currentPath().toStdString())) {
        const auto ask = [this](const PendingJournal &journal) {
            // The box is a shared member, so the buttons and the informative text set here are
            // taken out again before the answer is returned.
            QMessageBox &box = *msg;
            box.setIcon(QMessageBox::Question);
            box.setTextFormat(Qt::PlainText);
            box.setWindowTitle(QStringLiteral("Unfinished Batch"));
            // The three texts go into one arg() call, which fills all places in a single pass: a
            // "%1" inside a file name stays as it is.
            box.setText(QStringLiteral("A %1 batch started %2 did not finish. Write its log %3 now?")
                            .arg(QString::fromStdString(journal.identity.operation),
                                 localStart(journal.identity.started),
                                 QFileInfo(QString::fromStdString(journal.logPath)).fileName()));
            box.setInformativeText(
                QStringLiteral("%1 succeeded, %2 failed, %3 sent without an answer (check those users in the "
                               "cloud), %4 not sent.")
                    .arg(journal.succeeded)
                    .arg(journal.failed)
                    .arg(journal.sentWithoutAnswer)
                    .arg(journal.notSent));
            // Drops standard buttons left from an earlier use, so that only the two added below
            // are offered.
            box.setStandardButtons(QMessageBox::NoButton);
            QPushButton *write = box.addButton(QStringLiteral("Write Log"), QMessageBox::AcceptRole);
            QPushButton *later = box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
            box.setDefaultButton(write);
            // Escape or closing the box counts as "Later", which answers false.
            box.setEscapeButton(later);
            box.exec();
            // Compared before the buttons are deleted below, while both pointers are still valid.
            const bool yes = box.clickedButton() == write;
            for (QPushButton *button : {write, later}) {
                // removeButton() takes the button out of the box without deleting it, so it is
                // deleted here; otherwise one pair would pile up per question.
                box.removeButton(button);
                delete button;
            }
            box.setInformativeText(QString());
            return yes;
        };
        try {
            const Recovery recovery = recoverJournal(path, ask);
            if (recovery.outcome == Recovery::Outcome::Running) {
                console(recovery.text + " Its journal " + path + " belongs to that batch.");
            } else if (recovery.outcome == Recovery::Outcome::Declined) {
                console("The journal " + path + " is kept: " + recovery.text);
            } else if (recovery.outcome == Recovery::Outcome::Written) {
                // Only a written log counts; a running or declined batch just gets a console line.
                ++written;
                console("The log " + recovery.journal.logPath + " was written from its journal: " + recovery.text);
                setSuccessMsg("The log " + recovery.journal.logPath +
                                  " was written from the journal of the batch "
                                  "that did not finish",
                              recovery.text + ".");
            }
        } catch (const std::exception &error) {
            console(error.what());
            setFailureMessage("The log of a batch that did not finish could not be written from its journal",
                              error.what());
        }
    }
    return written;
}
