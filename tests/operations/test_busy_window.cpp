// The window while a batch works against a slow or absent cloud: progress in the status bar, painting, input
// dropped, the stop by closing the window, and the counts in the closing dialogs.
#include "tests/operations/operationswindow.h"
#include "tests/support/cells.h"
#include "tests/support/memorystore.h"

#include "app/busywindow.h"

#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleEditableTextInterface>
#include <QCheckBox>
#include <QEvent>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>

namespace {

const std::vector<std::string> kDeleteColumns = {"UserID"};

std::string deleteInput(OperationsWindow &window, std::size_t rows) {
    std::vector<SheetTable::Row> table;
    for (std::size_t i = 1; i <= rows; ++i)
        table.push_back({text("user" + std::to_string(i) + "@example.com")});
    const std::string path = window.file("input.xlsx").string();
    writeSheet(SheetTable(kDeleteColumns, table), path, "DeleteUser");
    return path;
}

std::vector<std::string> logColumn(OperationsWindow &window, const std::string &column) {
    const SheetTable log = readSheet(window.file("Delete User Log.xlsx").string(), "DeleteUser");
    std::vector<std::string> values;
    for (std::size_t row = 0; row < log.rowCount(); ++row)
        values.push_back(log.cell(column, row).cellText());
    return values;
}

ScriptedAnswer slowAnswer(std::chrono::milliseconds delay) {
    ScriptedAnswer answer = scripted(200, "{}");
    answer.delay = delay;
    return answer;
}

// Counts paint events of one widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

class BusyWindowTest : public ::testing::Test {
protected:
    std::unique_ptr<CloudSimulator> sim = startOperationsSimulator();
    OperationsWindow window{*sim};
};

TEST_F(BusyWindowTest, SlowRequestsShowProgressKeepPaintingAndDropInput) {
    for (int i = 0; i < 3; ++i)
        sim->answerNext(slowAnswer(std::chrono::milliseconds(700)));
    const std::string path = deleteInput(window, 3);
    Ui_MainWindow &ui = window.ui();
    ui.Run_Btn->window()->show();
    PaintCounter painted(ui.statusbar);

    // Every text the status bar shows, as it changes: a text shown for less than a timer's tick is seen too.
    std::vector<QString> statusTexts;
    QObject::connect(ui.statusbar, &QStatusBar::messageChanged,
                     [&](const QString &text) { statusTexts.push_back(text); });
    int ticks = 0;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        ++ticks;
        // Typing and a second Run while the first request waits.
        if (ticks == 10) {
            QTest::keyClicks(ui.CloudUrl_Text, "typed");
            QTest::mouseClick(ui.Run_Btn, Qt::LeftButton);
        }
    });
    watcher.start();
    const auto dialogs = window.run("Delete Users", path);
    watcher.stop();

    EXPECT_GE(ticks, 12); // timers ran all through the 2.1 s of waiting, not only between requests
    EXPECT_GT(painted.paints, 0);
    EXPECT_EQ(sim->requests().size(), 3u); // no second Run
    EXPECT_EQ(ui.CloudUrl_Text->text(), QStringLiteral("https://acme.example-portal.net"));
    const std::vector<QString> expected = {
        "Delete Users: row 1 of 3 (0 succeeded, 0 failed)",
        "Delete Users: row 2 of 3 (1 succeeded, 0 failed)",
        "Delete Users: row 3 of 3 (2 succeeded, 0 failed)",
        "Delete Users: 3 succeeded, 0 failed, 0 not sent. Log: Delete User Log.xlsx",
    };
    for (const QString &text : expected)
        EXPECT_NE(std::find(statusTexts.begin(), statusTexts.end(), text), statusTexts.end()) << text.toStdString();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].details, QStringLiteral("3 rows succeeded, 0 failed. See the Status and Message columns."));
    EXPECT_EQ(ui.statusbar->currentMessage(), expected.back());
}

TEST_F(BusyWindowTest, ClosingTheWindowFinishesTheRowAndMarksTheRestNotSent) {
    for (int i = 0; i < 5; ++i)
        sim->answerNext(slowAnswer(std::chrono::milliseconds(300)));
    const std::string path = deleteInput(window, 5);
    QMainWindow *main = qobject_cast<QMainWindow *>(window.ui().Run_Btn->window());
    main->show();

    QString stopping;
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (sim->requests().size() == 2 && stopping.isEmpty()) {
            main->close(); // during row 2
            stopping = window.ui().statusbar->currentMessage();
        }
    });
    closer.start();
    const auto dialogs = window.run("Delete Users", path);
    closer.stop();

    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(stopping, QStringLiteral("Stopping after this row\u2026"));
    EXPECT_EQ(sim->requests().size(), 2u);
    EXPECT_FALSE(main->isVisible());
    const std::string notSent = "Not sent: stopped when the window was closed";
    EXPECT_EQ(logColumn(window, "Status"),
              (std::vector<std::string>{"Success", "Success", "Not sent", "Not sent", "Not sent"}));
    EXPECT_EQ(logColumn(window, "Message"),
              (std::vector<std::string>{"Success", "Success", notSent, notSent, notSent}));
}

// The operation works on a thread of its own: its requests go out while the window's thread is held up elsewhere
// and takes no events at all.
TEST_F(BusyWindowTest, RequestsGoOutWhileTheWindowsThreadIsHeldUp) {
    sim->answerNext(scripted(200, "{}"));
    sim->answerNext(scripted(200, "{}"));
    const std::string path = deleteInput(window, 2);
    window.ui().Run_Btn->window()->show();
    bool heldUp = false, sentMeanwhile = false;
    QTimer holder;
    holder.setInterval(10);
    QObject::connect(&holder, &QTimer::timeout, [&] {
        // Once the first row is on its way, the window's thread stops taking events until both rows were sent.
        if (heldUp || !window.ui().statusbar->currentMessage().startsWith(QStringLiteral("Delete Users: row 1")))
            return;
        heldUp = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sim->requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        sentMeanwhile = sim->requests().size() == 2;
    });
    holder.start();
    const auto dialogs = window.run("Delete Users", path);
    holder.stop();
    ASSERT_TRUE(heldUp);
    EXPECT_TRUE(sentMeanwhile);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Success"));
    EXPECT_EQ(logColumn(window, "Status"), (std::vector<std::string>{"Success", "Success"}))
        << logColumn(window, "Message")[0];
}

// The reports of a worker wait for the window's thread in a bounded queue: held up elsewhere, the window's thread
// makes the worker wait for room rather than let the calls pile up; none is lost or made out of order.
TEST_F(BusyWindowTest, ReportsWaitInABoundedQueue) {
    Ui_MainWindow &ui = window.ui();
    QMainWindow *main = qobject_cast<QMainWindow *>(ui.Run_Btn->window());
    BusyWindow busy(*main, *ui.statusbar, stoppingAfterRow(), 3);
    std::vector<int> made;
    bool workerWaited = false;
    std::size_t mostQueued = 0;
    busy.run([&] {
        busy.post([&] {
            // The window's thread is held up until the worker waits for room.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!busy.waitingForRoom() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            workerWaited = busy.waitingForRoom();
            mostQueued = busy.queuedCalls();
        });
        for (int i = 0; i < 20; ++i)
            busy.post([&made, i] { made.push_back(i); });
        busy.callAndWait([&] { made.push_back(20); });
    });
    EXPECT_TRUE(workerWaited);
    EXPECT_LE(mostQueued, 3u);
    std::vector<int> all(21);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(made, all);
}

// A second close gives up the request under way at once, without waiting for its time-outs or the grace after the
// first; the log is written all the same, and says the cloud may have acted on the row.
TEST_F(BusyWindowTest, ASecondCloseGivesUpTheRequestUnderWayAndWritesTheLog) {
    sim->answerNext(slowAnswer(std::chrono::minutes(2)));
    const std::string path = deleteInput(window, 3);
    QMainWindow *main = qobject_cast<QMainWindow *>(window.ui().Run_Btn->window());
    main->show();
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (sim->requests().size() == 1) {
            closer.stop();
            main->close();
            main->close();
        }
    });
    closer.start();
    const auto started = std::chrono::steady_clock::now();
    const auto dialogs = window.run("Delete Users", path);
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(dialogs.empty());
    EXPECT_LT(took, std::chrono::seconds(60)); // not the two minutes the answer would take
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(sim->requests().size(), 1u);
    EXPECT_EQ(logColumn(window, "Status"), (std::vector<std::string>{"Failed", "Not sent", "Not sent"}));
    EXPECT_EQ(logColumn(window, "Message")[0].rfind("No answer came before the stop was asked for again (stopped "
                                                    "when the window was closed); the request was given up.",
                                                    0),
              0u)
        << logColumn(window, "Message")[0];
}

// When the cloud asks to wait, the status bar says until when, the row is sent again after the wait, and a close
// during the wait stops at once rather than after it.
TEST_F(BusyWindowTest, PausesTheCloudAsksForShowWhenTheyEndAndACloseEndsThemAtOnce) {
    const std::string slowDown = R"({"error":"slow down"})";
    sim->answerNext(scripted(429, slowDown, "application/json", {{"Retry-After", "1"}}));
    sim->answerNext(scripted(200, "{}"));
    sim->answerNext(scripted(429, slowDown, "application/json", {{"Retry-After", "30"}}));
    const std::string path = deleteInput(window, 5);
    QMainWindow *main = qobject_cast<QMainWindow *>(window.ui().Run_Btn->window());
    main->show();

    std::vector<QString> pauses;
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        const QString status = window.ui().statusbar->currentMessage();
        if (status.startsWith(QStringLiteral("Paused: ")) && (pauses.empty() || pauses.back() != status)) {
            pauses.push_back(status);
            if (sim->requests().size() == 3)
                main->close(); // during the second pause, which would last 30 s
        }
    });
    watcher.start();
    const auto started = std::chrono::steady_clock::now();
    const auto dialogs = window.run("Delete Users", path);
    const auto took = std::chrono::steady_clock::now() - started;
    watcher.stop();

    EXPECT_TRUE(dialogs.empty());
    ASSERT_EQ(pauses.size(), 2u);
    const QRegularExpression pause(
        QStringLiteral(R"(^Paused: the cloud asked to wait; resuming at \d\d:\d\d:\d\d \(row (\d) of 5\)$)"));
    EXPECT_EQ(pause.match(pauses[0]).captured(1), QStringLiteral("1")) << pauses[0].toStdString();
    EXPECT_EQ(pause.match(pauses[1]).captured(1), QStringLiteral("2")) << pauses[1].toStdString();
    EXPECT_LT(took, std::chrono::seconds(20)); // not the 30 s the cloud asked for
    EXPECT_EQ(sim->requests().size(), 3u);
    EXPECT_FALSE(main->isVisible());
    EXPECT_EQ(logColumn(window, "Status"),
              (std::vector<std::string>{"Success", "Not sent", "Not sent", "Not sent", "Not sent"}));
    EXPECT_EQ(logColumn(window, "Message")[1],
              "Not sent: stopped when the window was closed while the cloud asked to wait");
    // One line per pause on the console and in info.log.
    const std::string first = "The cloud asked to wait (429 Too Many Requests to send 1) at row 1 of 5 (sheet row 2): "
                              "waiting 1 s as it named";
    EXPECT_NE(window.console().find(first), std::string::npos) << window.console();
    EXPECT_NE(window.errorLog().find(first), std::string::npos);
    EXPECT_NE(window.errorLog().find("at row 2 of 5 (sheet row 3): waiting 30 s as it named"), std::string::npos);
}

TEST_F(BusyWindowTest, UnreachableCloudStopsAfterThreeRows) {
    sim->stop();
    const auto dialogs = window.run("Delete Users", deleteInput(window, 6));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, QString(kGeneralFailure));
    const std::string notSent = "Not sent: the batch stopped at sheet row 4 because the service could not be reached";
    EXPECT_EQ(logColumn(window, "Status"),
              (std::vector<std::string>{"Failed", "Failed", "Failed", "Not sent", "Not sent", "Not sent"}));
    EXPECT_EQ(logColumn(window, "Message").back(), notSent);
    EXPECT_NE(window.errorLog().find("The service could not be reached for 3 rows in a row"), std::string::npos);
    EXPECT_EQ(window.ui().statusbar->currentMessage(),
              QStringLiteral("Delete Users: 0 succeeded, 3 failed, 3 not sent. Log: Delete User Log.xlsx"));
}

TEST_F(BusyWindowTest, NoRowSucceededIsSaidPlainly) {
    sim->answerNext(scripted(404, R"({"error":"no such user"})"));
    sim->answerNext(scripted(404, R"({"error":"no such user"})"));
    const auto dialogs = window.run("Delete Users", deleteInput(window, 2));
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Success"));
    EXPECT_EQ(dialogs[0].details,
              QStringLiteral("No row succeeded: 2 rows failed. See the Status and Message columns."));
}

// A keyring that takes its time: the window is closed while the secrets are stored, and the close waits in the
// queue, as it does behind the keyring's prompt, whose loop takes no input.
class ClosedDuringWrite : public MemoryStore {
public:
    void write(const std::string &entry, const std::string &secret) override {
        if (onWrite)
            std::exchange(onWrite, {})();
        MemoryStore::write(entry, secret);
    }
    std::function<void()> onWrite;
};

TEST(BusyWindowStart, ClosedWhileTheSettingsAreSavedSendsNothing) {
    const std::unique_ptr<CloudSimulator> sim = startOperationsSimulator();
    auto store = std::make_unique<ClosedDuringWrite>();
    ClosedDuringWrite &closing = *store;
    OperationsWindow window(*sim, std::move(store));
    QMainWindow *main = qobject_cast<QMainWindow *>(window.ui().Run_Btn->window());
    main->show();
    closing.onWrite = [main] { QMetaObject::invokeMethod(main, "close", Qt::QueuedConnection); };

    const auto dialogs = window.run("Delete Users", deleteInput(window, 3));
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_FALSE(std::filesystem::exists(window.file("Delete User Log.xlsx")));
    EXPECT_FALSE(main->isVisible());
    EXPECT_NE(window.console().find("the window was closed"), std::string::npos) << window.console();
}

// A close that waited in the queue (behind a modal loop that took no input) is seen before the operation starts,
// so nothing is read or sent.
TEST_F(BusyWindowTest, CloseThatWaitedIsSeenBeforeTheOperationStarts) {
    Ui_MainWindow &ui = window.ui();
    QMainWindow *main = qobject_cast<QMainWindow *>(ui.Run_Btn->window());
    main->show();
    QMetaObject::invokeMethod(main, "close", Qt::QueuedConnection);
    {
        BusyWindow busy(*main, *ui.statusbar, stoppingAfterRow());
        EXPECT_TRUE(busy.stopRequested());
        EXPECT_TRUE(main->isVisible()); // closes when the operation is over
    }
    EXPECT_FALSE(main->isVisible());
}

// What a screen reader or an automation tool may do gets no further than the keyboard and mouse: the fields are
// read-only without looking any different, changes that still arrive are undone, and the buttons do nothing.
TEST_F(BusyWindowTest, AccessibilityActionsChangeNothingDuringAnOperation) {
    sim->answerNext(slowAnswer(std::chrono::milliseconds(900)));
    const std::string path = deleteInput(window, 1);
    Ui_MainWindow &ui = window.ui();
    ui.Run_Btn->window()->show();
    // The texts the Run puts in, so that the fields look now as they will during the Run.
    const QString url = QStringLiteral("https://acme.example-portal.net");
    ui.CloudUrl_Text->setText(url);
    ui.AdminSecToken_Text->setText(kTestToken);
    ui.ExcelPath_Text->setText(QString::fromStdString(path));
    const QList<QLineEdit *> fields = ui.centralwidget->findChildren<QLineEdit *>();
    ASSERT_EQ(fields.size(), 7);
    std::vector<QImage> idle;
    for (QLineEdit *field : fields)
        idle.push_back(field->grab().toImage());

    bool tried = false;
    int differentLooks = 0;
    int writable = 0;
    QTimer actor;
    actor.setInterval(20);
    QObject::connect(&actor, &QTimer::timeout, [&] {
        if (tried || sim->requests().empty())
            return;
        tried = true;
        for (int i = 0; i < fields.size(); ++i) {
            differentLooks += fields[i]->grab().toImage() != idle[static_cast<std::size_t>(i)];
            writable += !fields[i]->isReadOnly();
        }
        QAccessibleInterface *urlField = QAccessible::queryAccessibleInterface(ui.CloudUrl_Text);
        urlField->setText(QAccessible::Value, QStringLiteral("https://elsewhere.example"));
        urlField->editableTextInterface()->insertText(0, QStringLiteral("x"));
        QAccessible::queryAccessibleInterface(ui.AdminSecToken_Text)
            ->editableTextInterface()
            ->replaceText(0, 3, QStringLiteral("other"));
        QAccessible::queryAccessibleInterface(ui.ExcelPath_Text)->editableTextInterface()->deleteText(0, 4);
        QAccessible::queryAccessibleInterface(ui.Proxy_Host_Text)->setText(QAccessible::Value, QStringLiteral("h"));
        QAccessible::queryAccessibleInterface(ui.ExcelPath_Btn)
            ->actionInterface()
            ->doAction(QAccessibleActionInterface::pressAction());
        QAccessible::queryAccessibleInterface(ui.Proxy_CheckBox)
            ->actionInterface()
            ->doAction(QAccessibleActionInterface::toggleAction());
    });
    actor.start();
    const auto dialogs = window.run("Delete Users", path);
    actor.stop();

    ASSERT_TRUE(tried);
    EXPECT_EQ(differentLooks, 0);
    EXPECT_EQ(writable, 0);
    ASSERT_EQ(dialogs.size(), 1u); // the closing one: no file dialog opened
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Success"));
    EXPECT_EQ(sim->requests().size(), 1u);
    EXPECT_EQ(ui.CloudUrl_Text->text(), url);
    EXPECT_EQ(ui.AdminSecToken_Text->text(), QString(kTestToken));
    EXPECT_EQ(ui.ExcelPath_Text->text().toStdString(), path);
    EXPECT_EQ(ui.Proxy_Host_Text->text(), QString());
    EXPECT_FALSE(ui.Proxy_CheckBox->isChecked());
    EXPECT_FALSE(ui.Proxy_Host_Text->isEnabled());
    EXPECT_FALSE(ui.Proxy_Credentials->isEnabled());
    // Given back whole afterwards.
    for (QLineEdit *field : fields)
        EXPECT_FALSE(field->isReadOnly()) << field->objectName().toStdString();
    QAccessible::queryAccessibleInterface(ui.CloudUrl_Text)->setText(QAccessible::Value, QStringLiteral("later"));
    EXPECT_EQ(ui.CloudUrl_Text->text(), QStringLiteral("later"));
}

} // namespace
