// The window's offer at start-up to write the log of a batch that did not finish, from the journal it left.
#include "app/ui_mainwindow.h"
#include "tests/support/cells.h"
#include "tests/support/testsupport.h"

#include "operations/journal.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <QDateTime>
#include <QLocale>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Presses the button of that label on a message box, or closes the box when it has none (a later dialog).
std::function<void(QWidget *)> pressing(const QString &label) {
    // The label is captured by value because the returned function outlives this call. The search
    // stops at the first match, so nothing touches the box's buttons after the click.
    return [label](QWidget *modal) {
        for (QPushButton *candidate : modal->findChildren<QPushButton *>())
            if (candidate->text() == label)
                return candidate->click();
        modal->close();
    };
}

// Each test starts from a batch of three rows that stopped midway: row 0 was answered, row 1 was
// sent without an answer and row 2 was never sent. The form is a member and so is built before
// SetUp() writes the journal; the offer comes when a test calls offerPendingJournals().
class JournalOffer : public ::testing::Test {
protected:
    void SetUp() override {
        const SheetTable sheet({"UserID"}, {{text("a@example.com")}, {text("b@example.com")}, {text("c@example.com")}});
        writeSheet(sheet, dir.file("book.xlsx").string(), "DeleteUser");
        Journal journal;
        // The digest is taken from the same table that was just written to book.xlsx, so the
        // journal matches its input until a test rewrites that file.
        journal.open("Delete User Log.xlsx",
                     {"Delete Users", dir.file("book.xlsx").string(), "DeleteUser", 3, sheetDigest(sheet),
                      "2026-12-19T19:30:01Z"},
                     {});
        journal.sent(0);
        journal.outcome(0, "Success", "Success");
        // Sent with no outcome after it, which is what makes row 1 count as unanswered.
        journal.sent(1);
    }

    ScopedWorkDir dir;
    QMainWindow window;
    Ui_MainWindow ui{&window};
};

TEST_F(JournalOffer, NamesTheOperationTheTimeAndTheCountsAndWritesTheLog) {
    // Starts at a value that is not a count, so the 1 expected below must come from the call.
    int written = -1;
    const std::vector<SeenDialog> dialogs =
        runAnsweringDialogs([&] { written = ui.offerPendingJournals(); }, pressing("Write Log"));
    EXPECT_EQ(written, 1);
    // The offer, answered by its button, and then the result box, which has no such button and is
    // closed.
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].title, "Unfinished Batch");
    // The journal holds UTC but the dialog shows local time, so the expected text is worked out
    // for the machine's own zone: one hour ahead of UTC it reads 19-Dec-26 20:30:01. The C locale
    // keeps the month name in English.
    const QString local = QLocale::c().toString(
        QDateTime::fromString("2026-12-19T19:30:01Z", Qt::ISODate).toLocalTime(), "dd-MMM-yy HH:mm:ss");
    EXPECT_EQ(dialogs[0].text.toStdString(),
              ("A Delete Users batch started " + local + " did not finish. Write its log Delete User Log.xlsx now?")
                  .toStdString());
    // The four counts add up to the batch's three rows: 3 less 1 answered and 1 unanswered leaves
    // 1 not sent.
    EXPECT_EQ(dialogs[0].details.toStdString(),
              "1 succeeded, 0 failed, 1 sent without an answer (check those users in the cloud), 1 not sent.");
    EXPECT_EQ(dialogs[1].title, "Success");

    // Once the log is written the journal is gone, so the batch is not offered again.
    EXPECT_FALSE(fs::exists(dir.file(".Delete User Log.xlsx.journal")));
    const SheetTable log = readSheet(dir.file("Delete User Log.xlsx").string(), "DeleteUser");
    ASSERT_EQ(log.rowCount(), 3u);
    EXPECT_EQ(log.cell("Status", 0).cellText(), "Success");
    EXPECT_EQ(log.cell("Message", 1).cellText(), kSentWithoutAnswer);
    EXPECT_EQ(log.cell("Status", 2).cellText(), "Not sent");
    // The box's own buttons are back for the next message.
    EXPECT_EQ(ui.msg->standardButtons(), QMessageBox::Ok);
}

TEST_F(JournalOffer, LaterKeepsTheJournalAndADamagedOneIsNamed) {
    std::vector<SeenDialog> dialogs = runAnsweringDialogs([&] { ui.offerPendingJournals(); }, pressing("Later"));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(fs::exists(dir.file(".Delete User Log.xlsx.journal")));
    EXPECT_FALSE(fs::exists(dir.file("Delete User Log.xlsx")));

    // The input changed since: no log, the journal kept, and the dialog says why.
    writeSheet(SheetTable({"UserID"}, {{text("x@example.com")}}), dir.file("book.xlsx").string(), "DeleteUser");
    // Putting the offer off kept the journal, so the same batch is offered a second time.
    dialogs = runAnsweringDialogs([&] { ui.offerPendingJournals(); }, pressing("Write Log"));
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].title, "Failed");
    // Only the reason is searched for, so the rest of the detailed text may change freely.
    EXPECT_NE(dialogs[1].detailedText.toStdString().find("has changed since the batch read it"), std::string::npos)
        << dialogs[1].detailedText.toStdString();
    EXPECT_TRUE(fs::exists(dir.file(".Delete User Log.xlsx.journal")));
    EXPECT_FALSE(fs::exists(dir.file("Delete User Log.xlsx")));
}

} // namespace
