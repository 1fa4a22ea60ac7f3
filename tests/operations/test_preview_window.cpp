// The Batch menu's Preview Changes… end to end: the real window, the cloud simulator, the preview workbook and the
// dialog that offers to open it or to run the batch.
#include "tests/operations/operationswindow.h"
#include "tests/service/servicetestsupport.h"
#include "tests/support/cells.h"

#include "app/busywindow.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QInputDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

// The order matters: createSheet fills its rows by position, so a column added or moved here needs
// the same change in the ten cells there.
const std::vector<std::string> kCreateColumns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                                 "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};

// Builds one row per address; the rows differ in nothing but Email, so the tests can tell what
// happened to a row by its address alone. The same layout serves the CreateUser sheets and the
// SyncUsers roster. An empty list gives a sheet with headers and no rows.
SheetTable createSheet(const std::vector<std::string> &emails) {
    std::vector<SheetTable::Row> rows;
    for (const std::string &email : emails)
        rows.push_back({text(email), text("Ann"), kEmpty, text(R"(["Admin"])"), text(R"(["Lab A"])"), boolean(true),
                        boolean(false), number(0), kEmpty, text("Pr3view!Secret")});
    return SheetTable(kCreateColumns, rows);
}

// user001@example.com and on; 60 users are two pages of the search.
std::unique_ptr<CloudSimulator> startPopulatedSimulator(int users = 60, std::chrono::milliseconds latency = {}) {
    // The token has to match what the windows send: the preview failures test relies on kTestToken
    // being accepted and a different one being refused.
    CloudSimulatorOptions options;
    options.token = kTestToken;
    options.latency = latency;
    std::unique_ptr<CloudSimulator> sim = startTestSimulator(options);
    sim->generate(users, 0);
    return sim;
}

// True for an empty list as well, so a test that expects traffic has to check the number of
// requests besides this.
bool onlyGets(const std::vector<RecordedRequest> &requests) {
    return std::all_of(requests.begin(), requests.end(), [](const RecordedRequest &r) { return r.method == "GET"; });
}

// Finds a button by its exact text. A missing one is recorded as a non-fatal failure, so the test
// goes on and reports its other checks too, and the result is null.
QPushButton *button(QWidget *box, const QString &label) {
    for (QPushButton *candidate : box->findChildren<QPushButton *>()) {
        if (candidate->text() == label)
            return candidate;
    }
    ADD_FAILURE() << "no button " << label.toStdString();
    return nullptr;
}

// Stands in for the desktop's handler of file URLs.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Qt invokes the handler by the slot's name, so "open" here must stay equal to the slot below,
    // and the class needs Q_OBJECT and the moc include at the end of the file.
    UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    // Handlers are registered for the whole process. Taking this one out lets a later case meet a
    // desktop with no handler for files.
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    // In the order of opening. Tests compare the whole list, so a workbook opened twice fails just
    // as one never opened does.
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.push_back(url); }
};

// Checks the menu's place and texts, then that both actions are enabled for the operations that
// change users and disabled for the exports, and last that calling them during an export has no
// effect.
TEST(BatchMenu, StandsBesideAboutAndFollowsTheDropDown) {
    const std::unique_ptr<CloudSimulator> sim = startPopulatedSimulator();
    OperationsWindow window(*sim);
    Ui_MainWindow &ui = window.ui();
    // Compares the complete list, so a further menu or another order fails here.
    ASSERT_EQ(ui.menubar->actions(), (QList<QAction *>{ui.menu_About->menuAction(), ui.menu_Batch->menuAction()}));
    EXPECT_EQ(ui.menu_About->title(), QStringLiteral("&About"));
    EXPECT_EQ(ui.menu_About->actions().size(), 5);
    EXPECT_EQ(ui.menu_Batch->title(), QStringLiteral("&Batch"));
    EXPECT_EQ(ui.menu_Batch->actions(),
              (QList<QAction *>{ui.action_PreviewChanges, ui.action_RetryRows, ui.action_SyncUsers}));
    EXPECT_EQ(ui.action_SyncUsers->text(), QStringLiteral("Sync Users from a Roster\u2026"));
    EXPECT_EQ(ui.action_PreviewChanges->text(), QStringLiteral("Preview Changes\u2026"));
    EXPECT_EQ(ui.action_RetryRows->text(), QStringLiteral("Retry Rows That Did Not Succeed"));

    // Exports and changing operations alternate at first, so the actions have to be switched off
    // again as well as on; the last two entries check that they stay on from one changing
    // operation to the next.
    const std::pair<const char *, bool> choices[] = {{"Export Users List", false},
                                                     {"Update Users", true},
                                                     {"Export Devices List", false},
                                                     {"Delete Users", true},
                                                     {"Create Users", true}};
    for (const auto &[operation, enabled] : choices) {
        ui.Operation_DrpDwn->setCurrentText(QString::fromLatin1(operation));
        EXPECT_EQ(ui.action_PreviewChanges->isEnabled(), enabled) << operation;
        EXPECT_EQ(ui.action_RetryRows->isEnabled(), enabled) << operation;
    }
    // Chosen while an export is picked (by a shortcut, say), it does nothing at all.
    ui.Operation_DrpDwn->setCurrentText(QStringLiteral("Export Users List"));
    // Calls the two methods directly. Triggering the disabled actions would be ignored by QAction
    // itself and would not show that the methods check the operation on their own.
    const auto dialogs = runAnsweringDialogs([&] {
        ui.previewChanges();
        ui.retryRows();
    });
    // No dialog, no request and no credentials file: the methods have to return before the
    // credentials are saved, which a real preview does early on.
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_FALSE(std::filesystem::exists(window.file("AdminCreds.properties")));
}

// Runs a one-row delete whose answer is held back, while a timer inside the batch's event loop
// keeps looking at the two actions and trying to trigger them.
TEST(BatchMenu, IsDisabledWhileAnOperationHoldsTheWindow) {
    const std::unique_ptr<CloudSimulator> sim = startPopulatedSimulator();
    OperationsWindow window(*sim);
    Ui_MainWindow &ui = window.ui();
    // The answer must be queued before the run starts. Its 600 ms keep the batch busy for about 30
    // ticks of the 20 ms watcher, far more than the five demanded below.
    ScriptedAnswer slow = scripted(200, "{}");
    slow.delay = std::chrono::milliseconds(600);
    sim->answerNext(slow);
    const std::string path = window.file("delete.xlsx").string();
    writeSheet(SheetTable({"UserID"}, {{text("user001@example.com")}}), path, "DeleteUser");

    // Counts just the ticks that fall inside the operation. It proves that the watcher really
    // looked, as enabledWhileBusy would also be 0 if the timer had never fired.
    int busyTicks = 0;
    int enabledWhileBusy = 0;
    QTimer watcher;
    watcher.setInterval(20);
    // Ticks before and after the batch are skipped, because the actions are rightly enabled then
    // and would spoil the count.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!BusyWindow::active())
            return;
        ++busyTicks;
        // A change of the drop-down that gets through while busy must not enable the action either.
        if (busyTicks == 3)
            ui.Operation_DrpDwn->setCurrentIndex(1);
        // Each bool adds 0 or 1, so one tick with both actions enabled adds 2. The sum must still
        // be 0 at the end.
        enabledWhileBusy += ui.action_PreviewChanges->isEnabled() + ui.action_RetryRows->isEnabled();
        // Triggering a disabled action does nothing. Were one enabled, a preview or retry would
        // start inside the batch and show up as extra requests or dialogs.
        ui.action_PreviewChanges->trigger();
        ui.action_RetryRows->trigger();
    });
    watcher.start();
    const auto dialogs = window.run("Delete Users", path);
    watcher.stop();

    EXPECT_GE(busyTicks, 5);
    EXPECT_EQ(enabledWhileBusy, 0);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Success"));
    EXPECT_EQ(sim->requests().size(), 1u); // no preview or retry began inside the batch
    // The index set at the third tick must not outlast the batch: the drop-down reads the
    // operation that was run, and both actions are available again.
    EXPECT_EQ(ui.Operation_DrpDwn->currentText(), QStringLiteral("Delete Users"));
    EXPECT_TRUE(ui.action_PreviewChanges->isEnabled());
    EXPECT_TRUE(ui.action_RetryRows->isEnabled());
}

// Follows one preview to its dialog and closes it, then checks the counts, the files, the requests
// and the status bar, and that the shared message box is back to normal afterwards.
TEST(PreviewWindow, ReadsOnlyAndEndsWithTheCountsTheWorkbookAndThreeButtons) {
    const std::unique_ptr<CloudSimulator> sim = startPopulatedSimulator();
    OperationsWindow window(*sim);
    Ui_MainWindow &ui = window.ui();
    const std::string path = window.file("input.xlsx").string();
    // One address is among the generated users and the other is not, which gives the "1 to create,
    // 1 exists already" expected below.
    writeSheet(createSheet({"user001@example.com", "new@example.com"}), path, "CreateUser");
    QStringList statusTexts;
    // Connected before the preview starts, since the progress texts replace one another and only
    // the last can still be read from the status bar at the end.
    QObject::connect(ui.statusbar, &QStatusBar::messageChanged, [&](const QString &text) { statusTexts << text; });

    QStringList buttons;
    // The handler runs while the dialog is open, so the buttons are noted here and the dialog is
    // then closed, which lets the preview return.
    const auto dialogs = window.preview("Create Users", path, [&](QWidget *modal) {
        for (QPushButton *candidate : modal->findChildren<QPushButton *>())
            buttons << candidate->text();
        modal->close();
    });

    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Preview"));
    EXPECT_EQ(dialogs[0].icon, QMessageBox::Information);
    EXPECT_EQ(dialogs[0].text, QStringLiteral("1 to create, 1 exists already"));
    EXPECT_EQ(dialogs[0].details, QStringLiteral("Nothing was changed. Preview workbook: Create User Preview.xlsx"));
    // Sorted so that the order in which the buttons are found does not matter.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Close", "Open Preview", "Run Now"}));
    EXPECT_TRUE(std::filesystem::exists(window.file("Create User Preview.xlsx")));
    // The log belongs to a run; a preview that is closed must leave none.
    EXPECT_FALSE(std::filesystem::exists(window.file("Create User Log.xlsx")));
    EXPECT_TRUE(std::filesystem::exists(window.file("AdminCreds.properties"))); // saved as a Run saves
    const auto requests = sim->requests();
    // The search gives 50 users a page, so 60 users take two requests, and the progress text after
    // the first page says 50.
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_TRUE(onlyGets(requests));
    EXPECT_TRUE(statusTexts.contains("Preview: reading the cloud's users: 50 so far"))
        << statusTexts.join('|').toStdString();
    EXPECT_EQ(ui.statusbar->currentMessage(),
              QStringLiteral("Preview: 1 to create, 1 exists already. Preview: Create User Preview.xlsx"));
    // The dialog's buttons are gone again: the next message shows OK alone.
    runAnsweringDialogs([&] { ui.setSuccessMsg("x"); },
                        [&](QWidget *modal) {
                            EXPECT_EQ(modal->findChildren<QPushButton *>().size(), 1);
                            modal->close();
                        });
    // Checked on the box itself too: the window keeps one message box for its messages, so a
    // button or setting left by the preview would appear in a later one.
    EXPECT_EQ(ui.msg->standardButtons(), QMessageBox::Ok);
}

// Batch > Sync Users from a Roster…: the absent users' choice, the preview's dialog, the number of removals typed in
// when the guard asks for it, and the run against the simulator.
TEST(SyncWindow, AsksForTheAbsentThenPreviewsAndRunsOnlyWithTheNumberTyped) {
    // One path through the dialogs and the state it must leave behind. A dialog that the path
    // never reaches has an empty string.
    struct Case {
        const char *name;
        QString absent;         // the button pressed in the first dialog, or "Cancel"
        QString afterPreview;   // "Run Now" or "Close"
        QString typed;          // typed into the guard's dialog; empty: none expected
        std::size_t usersAfter; // of the 60 users and the one created
        bool logWritten;
    };
    // The roster holds user001 and one new address, so 59 of the 60 users are absent from it.
    // Keeping them and running gives 60 + 1 = 61 users; deleting them gives 60 - 59 + 1 = 2.
    // Cancelling, closing or typing a wrong number leaves all 60.
    const std::vector<Case> cases = {
        {"cancelled", "Cancel", "", "", 60, false},
        {"kept, closed", "Keep", "Close", "", 60, false},
        {"kept, run", "Keep", "Run Now", "", 61, true},
        {"deleted, wrong number", "Delete", "Run Now", "58", 60, false},
        {"deleted, number typed", "Delete", "Run Now", "59", 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<CloudSimulator> sim = startPopulatedSimulator();
        OperationsWindow window(*sim);
        Ui_MainWindow &ui = window.ui();
        const std::string path = window.file("roster.xlsx").string();
        writeSheet(createSheet({"user001@example.com", "new@example.com"}), path, "SyncUsers");
        // The sync starts from its own menu action here and not through window.run or
        // window.preview, so the test fills in the fields itself.
        ui.CloudUrl_Text->setText(QStringLiteral("https://acme.example-portal.net"));
        ui.AdminSecToken_Text->setText(QString::fromStdString(kTestToken));
        ui.ExcelPath_Text->setText(QString::fromStdString(path));
        ASSERT_TRUE(ui.action_SyncUsers->isEnabled());
        // The window's one message box still holds the reason of an earlier failure.
        ui.msg->setDetailedText(QStringLiteral("an earlier failure's reason"));

        bool askedForNumber = false;
        QString previewText;
        // The handler is called for each dialog in turn and tells them apart by type, title and
        // icon. Those it doesn't recognise, such as the final success or failure, are closed, and
        // can still be examined in the returned list.
        const auto dialogs = runAnsweringDialogs(
            [&] { ui.action_SyncUsers->trigger(); },
            [&](QWidget *modal) {
                if (auto *input = qobject_cast<QInputDialog *>(modal)) {
                    askedForNumber = true;
                    // The guard has to name the number to be typed: 60 users less the one in the
                    // roster.
                    EXPECT_NE(input->labelText().indexOf("disable or delete 59 of the 60 users"), -1)
                        << input->labelText().toStdString();
                    // The value is set before accept(), which ends the dialog and hands it to the
                    // waiting sync.
                    input->setTextValue(c.typed);
                    input->accept();
                    return;
                }
                auto *box = qobject_cast<QMessageBox *>(modal);
                ASSERT_TRUE(box);
                if (box->windowTitle() == "Sync Users" && box->icon() == QMessageBox::Question) {
                    EXPECT_TRUE(box->detailedText().isEmpty()) << box->detailedText().toStdString();
                    button(box, c.absent)->click();
                } else if (box->windowTitle() == "Preview") {
                    EXPECT_TRUE(box->detailedText().isEmpty()) << box->detailedText().toStdString();
                    // Copied while the dialog is up, because later messages replace the text of
                    // the same box.
                    previewText = box->text();
                    button(box, c.afterPreview)->click();
                } else {
                    box->close();
                }
            });
        // The question must come exactly in the cases that remove users and press Run Now. Keeping
        // the absent users removes nobody, so that run starts without it.
        EXPECT_EQ(askedForNumber, !c.typed.isEmpty());
        // After Cancel there is no preview, and previewText has stayed empty.
        if (c.absent != "Cancel") {
            // The new address is the one to create and user001 the one to update. The absent users
            // appear as kept or to delete according to the first dialog.
            EXPECT_EQ(previewText.toStdString(),
                      std::string("1 to create, 1 to update, 0 left alone, ") +
                          (c.absent == "Keep" ? "59 not in the roster kept" : "59 to delete") +
                          ", 1 user with roles or device groups not changed");
        }
        EXPECT_EQ(sim->users().size(), c.usersAfter);
        EXPECT_EQ(std::filesystem::exists(window.file("Sync User Log.xlsx")), c.logWritten);
        // The preview workbook is there even when the dialog was closed or the number was wrong;
        // only Cancel comes before it is written.
        EXPECT_EQ(std::filesystem::exists(window.file("Sync User Preview.xlsx")), c.absent != "Cancel");
        // A wrong number ends in a failure that names both figures, with nothing sent but the
        // reads.
        if (c.typed == "58") {
            EXPECT_TRUE(onlyGets(sim->requests()));
            EXPECT_TRUE(std::any_of(dialogs.begin(), dialogs.end(), [](const SeenDialog &d) {
                return d.title == "Failed" && d.text.contains("would disable or delete 59 users, not 58");
            }));
        }
        if (c.logWritten) {
            const SheetTable log = readSheet(window.file("Sync User Log.xlsx").string(), "SyncUsers");
            // The log has a row for the user created and one for the user updated, and with the
            // deletions 2 + 59 = 61. Absent users who are kept get no row.
            EXPECT_EQ(log.rowCount(), c.usersAfter == 2 ? 61u : 2u);
        }
    }
}

// What is pressed in the preview's dialog and what must follow from it. The presses are made in
// order on the same open dialog, so each one except the last has to leave it open.
struct ButtonCase {
    const char *name;
    std::vector<QString> presses; // button texts, or "Escape"
    bool runs;                    // the batch is sent
    bool opens;                   // the workbook's URL is opened
    bool desktop = true;          // the desktop has a handler for files
};

// Records what Run does for a sheet, then previews the same sheet on a fresh cloud for each case
// and compares what Run Now sends and shows with that record.
TEST(PreviewWindow, DialogButtonsOpenTheWorkbookRunTheBatchAsRunDoesOrClose) {
    const std::string emails[] = {"user001@example.com", "new@example.com"};
    // What Run itself sends and shows for the same sheet, on a cloud alike.
    std::vector<RecordedRequest> runRequests;
    std::vector<SeenDialog> runDialogs;
    {
        // This block has its own simulator and window. The run changes its cloud, so the cases
        // below must each start from a new one to be comparable.
        const std::unique_ptr<CloudSimulator> sim = startPopulatedSimulator();
        OperationsWindow window(*sim);
        const std::string path = window.file("input.xlsx").string();
        writeSheet(createSheet({emails[0], emails[1]}), path, "CreateUser");
        runDialogs = window.run("Create Users", path);
        runRequests = sim->requests();
        // A fatal check, as the comparisons further down index into these requests.
        ASSERT_EQ(runRequests.size(), 2u);
    }

    const ButtonCase cases[] = {
        {"Close", {"Close"}, false, false},
        {"Escape", {"Escape"}, false, false},
        {"Open Preview, then Run Now", {"Open Preview", "Run Now"}, true, true},
        {"Open Preview with nothing to open it, then Close", {"Open Preview", "Close"}, false, false, false},
    };
    for (const ButtonCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<CloudSimulator> sim = startPopulatedSimulator();
        OperationsWindow window(*sim);
        const std::string path = window.file("input.xlsx").string();
        writeSheet(createSheet({emails[0], emails[1]}), path, "CreateUser");
        // Emplaced only when the case has a desktop. It is destroyed at the end of each round, so
        // the last case finds no handler registered.
        std::optional<UrlCatcher> desktop;
        if (c.desktop)
            desktop.emplace();
        // Made absolute, because the file URL, the dialog and the console are all expected to give
        // the full path.
        const std::string workbook = std::filesystem::absolute(window.file("Create User Preview.xlsx")).string();
        QString saidAfterOpen;

        const auto dialogs = window.preview("Create Users", path, [&](QWidget *modal) {
            // After Run Now the batch's own dialogs reach this handler too. They are closed here
            // and compared with those of Run later.
            if (modal->windowTitle() != QStringLiteral("Preview")) {
                modal->close();
                return;
            }
            // Real key and mouse events are used, so Escape and the clicks take the path they take
            // for a user.
            for (const QString &press : c.presses) {
                if (press == QStringLiteral("Escape"))
                    QTest::keyClick(modal, Qt::Key_Escape);
                else if (QPushButton *pressed = button(modal, press))
                    QTest::mouseClick(pressed, Qt::LeftButton);
                // Open Preview must leave the dialog up, or the press after it would have nothing
                // to act on; the other presses must put it away.
                EXPECT_EQ(modal->isVisible(), press == QStringLiteral("Open Preview")) << press.toStdString();
                if (press == QStringLiteral("Open Preview"))
                    saidAfterOpen = qobject_cast<QMessageBox *>(modal)->informativeText();
            }
        });

        // The optional still holds the catcher here, so its list shows whether the workbook was
        // opened once or not at all.
        if (desktop) {
            EXPECT_EQ(desktop->urls, c.opens ? std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(workbook))}
                                             : std::vector<QUrl>{});
        } else {
            // The offscreen platform opens nothing: the dialog says where the workbook is instead.
            EXPECT_TRUE(
                saidAfterOpen.endsWith(QStringLiteral("please open it yourself: ") + QString::fromStdString(workbook)))
                << saidAfterOpen.toStdString();
            EXPECT_NE(window.console().find("could not be opened by the desktop: " + workbook), std::string::npos);
        }
        ASSERT_FALSE(dialogs.empty());
        EXPECT_EQ(dialogs[0].title, QStringLiteral("Preview"));
        // A copy, from which the requests already accounted for are removed from the front. First
        // go the preview's two pages of users, which must be reads in every case.
        std::vector<RecordedRequest> sent = sim->requests();
        ASSERT_GE(sent.size(), 2u);
        EXPECT_TRUE(onlyGets({sent.begin(), sent.begin() + 2}));
        sent.erase(sent.begin(), sent.begin() + 2);
        // Without Run Now, the preview's reads and its one dialog are all there may be.
        if (!c.runs) {
            EXPECT_EQ(dialogs.size(), 1u);
            EXPECT_TRUE(sent.empty());
            EXPECT_FALSE(std::filesystem::exists(window.file("Create User Log.xlsx")));
            continue;
        }
        // Run Now reads the users again, then sends what Run sends.
        ASSERT_EQ(sent.size(), 2 + runRequests.size());
        EXPECT_TRUE(onlyGets({sent.begin(), sent.begin() + 2}));
        sent.erase(sent.begin(), sent.begin() + 2);
        // The sizes agree after the second erase, so one index serves both lists. The order of the
        // requests is compared as well.
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].method, runRequests[i].method);
            EXPECT_EQ(sent[i].target, runRequests[i].target);
            EXPECT_EQ(sent[i].body, runRequests[i].body);
        }
        // The preview's dialog comes first, so the batch's dialog i is found at i + 1.
        ASSERT_EQ(dialogs.size(), 1 + runDialogs.size());
        for (std::size_t i = 0; i < runDialogs.size(); ++i) {
            EXPECT_EQ(dialogs[i + 1].title, runDialogs[i].title);
            EXPECT_EQ(dialogs[i + 1].text, runDialogs[i].text);
            EXPECT_EQ(dialogs[i + 1].details, runDialogs[i].details);
        }
        EXPECT_TRUE(std::filesystem::exists(window.file("Create User Log.xlsx")));
        // The log's Undo sheet removes the user this batch created, not the one that existed already.
        const SheetTable undo = readSheet(window.file("Create User Log.xlsx").string(), "Undo");
        ASSERT_EQ(undo.rowCount(), 1u);
        EXPECT_EQ(undo.cell("UserID", 0).cellText(), emails[1]);
    }
}

// One way for a preview to fail. The input is a function because the workbook belongs in the
// window's folder, which exists only once the window has been made.
struct FailureCase {
    const char *name;
    std::function<std::string(OperationsWindow &)> input; // the workbook's path
    std::string token;
    std::function<void(CloudSimulator &)> setUp;
};

// Each case runs the preview and then the real batch under the same fault, and expects the same
// single dialog from both. Nothing may be changed and no preview workbook written.
TEST(PreviewWindow, FailuresEndOnTheDialogsOfTheBatchAndWriteNoPreview) {
    // Returns a function that writes the workbook when the case is run. It captures the columns by
    // value, since the list passed in is gone by then.
    const auto deleteBook = [](const std::vector<std::string> &columns) {
        return [columns](OperationsWindow &window) {
            const std::string path = window.file("delete.xlsx").string();
            // Three rows, so that a batch without response gives up as the preview does.
            writeSheet(SheetTable(columns, {{text("user001@example.com")},
                                            {text("user002@example.com")},
                                            {text("user003@example.com")}}),
                       path, "DeleteUser");
            return path;
        };
    };
    // The faults come from different stages: no path at all, a missing file, a sheet with Name in
    // place of UserID, a token that is refused or expired, and a cloud that no longer answers.
    const FailureCase cases[] = {
        {"sheet faults", deleteBook({"Name"}), kTestToken, {}},
        {"no workbook there", [](OperationsWindow &w) { return w.file("missing.xlsx").string(); }, kTestToken, {}},
        {"token refused", deleteBook({"UserID"}), "made-up-wrong-token", {}},
        {"token expired", deleteBook({"UserID"}), kTestToken,
         [](CloudSimulator &sim) { sim.setTokenState(TokenState::Expired); }},
        {"no response", deleteBook({"UserID"}), kTestToken, [](CloudSimulator &sim) { sim.stop(); }},
        {"no workbook chosen", [](OperationsWindow &) { return std::string(); }, kTestToken, {}},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<CloudSimulator> sim = startPopulatedSimulator();
        // An empty std::function tests as false; calling it would throw, so cases without a set-up
        // are skipped here.
        if (c.setUp)
            c.setUp(*sim);
        OperationsWindow window(*sim);
        const std::string path = c.input(window);
        const auto previewDialogs = window.preview("Delete Users", path, {}, c.token);
        // Taken before the batch runs on the same simulator, so that its requests are not counted
        // as the preview's.
        const auto previewRequests = sim->requests();
        EXPECT_TRUE(onlyGets(previewRequests));
        EXPECT_FALSE(std::filesystem::exists(window.file("Delete User Preview.xlsx")));
        // The credentials are saved as soon as a workbook is named, even one that is missing or
        // faulty, and not when none is chosen. This has to be checked before the run, which saves
        // them too.
        EXPECT_EQ(std::filesystem::exists(window.file("AdminCreds.properties")), !path.empty());

        const auto runDialogs = window.run("Delete Users", path, c.token);
        ASSERT_EQ(previewDialogs.size(), 1u);
        ASSERT_EQ(runDialogs.size(), 1u);
        // Guards the comparison below: the preview has to end in a failure and not in its usual
        // dialog.
        EXPECT_NE(previewDialogs[0].title, QStringLiteral("Preview"));
        EXPECT_EQ(previewDialogs[0].title, runDialogs[0].title);
        EXPECT_EQ(previewDialogs[0].text, runDialogs[0].text);
        EXPECT_EQ(previewDialogs[0].icon, runDialogs[0].icon);
        // With no workbook chosen the preview must stop before it contacts the cloud.
        if (path.empty()) {
            EXPECT_TRUE(previewRequests.empty());
        }
    }
}

// Closes the main window in the middle of reading the users and expects the preview to finish the
// page it is on, then stop without a dialog or a workbook. The 300 users make six pages, and the
// latency of 300 ms a request leaves time to close in between.
TEST(PreviewWindow, ClosingTheWindowStopsThePreviewAndWritesNothing) {
    const std::unique_ptr<CloudSimulator> sim = startPopulatedSimulator(300, std::chrono::milliseconds(300));
    OperationsWindow window(*sim);
    Ui_MainWindow &ui = window.ui();
    QMainWindow *main = qobject_cast<QMainWindow *>(ui.Run_Btn->window());
    // Shown first, so that the check for a hidden window at the end means something.
    main->show();
    const std::string path = window.file("input.xlsx").string();
    writeSheet(createSheet({"new@example.com"}), path, "CreateUser");

    // Holds the status text seen right after the close, and doubles as the flag that keeps the
    // timer from closing the window a second time.
    QString stopping;
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        // While the second page is read (the simulator records a request once its latency has passed).
        if (stopping.isEmpty() &&
            ui.statusbar->currentMessage() == QStringLiteral("Preview: reading the cloud's users: 50 so far")) {
            // The text is read straight after close(), while the preview is still waiting for its
            // page, so it shows that the user is told at once.
            main->close();
            stopping = ui.statusbar->currentMessage();
        }
    });
    closer.start();
    const auto dialogs = window.preview("Create Users", path);
    closer.stop();

    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(stopping, QStringLiteral("Stopping after this page\u2026"));
    // The page already read and the one in progress at the close; the other four of the six are
    // never requested.
    EXPECT_EQ(sim->requests().size(), 2u);
    EXPECT_TRUE(onlyGets(sim->requests()));
    EXPECT_FALSE(main->isVisible());
    EXPECT_FALSE(std::filesystem::exists(window.file("Create User Preview.xlsx")));
    EXPECT_NE(window.console().find("The preview stopped when the window was closed; nothing was written"),
              std::string::npos)
        << window.console();
}

} // namespace

#include "test_preview_window.moc"
