// Create, Update and Delete Users end to end: the real window, Run, the cloud simulator and the log workbooks.
#include "tests/operations/operationswindow.h"
#include "tests/support/cells.h"

#include "operations/batchsteps.h"
#include "operations/journal.h"
#include "service/encoding.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <QMessageBox>
#include <QStatusBar>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Each test writes an input workbook, runs an operation in the window and compares what it left
// behind: the requests the simulator recorded, the log workbook, the dialogs, the console and
// info.log. Scripted answers are used up in request order, and later requests are answered from
// the simulator's own users. The fixture is made anew for each test, so users, requests and files
// do not carry over. When a test ends, the fixture searches the console and info.log for the token
// and passwords.
std::string readFileBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Both passwords go into input workbooks and are searched for by TearDown, so they must be texts
// that would not turn up in the output by chance.
const std::string kCreatePassword = "Cr3ate!Secret";
const std::string kUpdatePassword = "Upd4te!Secret";

// createRow lists its cells in this order. A column added, moved or removed here needs the same
// change there and in the expected bodies.
const std::vector<std::string> kCreateColumns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                                 "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};

// Mixes texts, booleans, a number and empty cells, so that one row shows how each kind is sent.
// The roles cell can be replaced to plant a fault.
SheetTable::Row createRow(const std::string &email, const CellValue &roles = text(R"(["Admin","Tester"])")) {
    return {text(email),   text("Ann"),    kEmpty,    roles,  text(R"(["Lab A"])"),
            boolean(true), boolean(false), number(0), kEmpty, text(kCreatePassword)};
}

// The exact body expected for createRow, member order included, since it is compared as text.
// Booleans are sent as "True" and "False", the number 0 as "0" and empty cells as "nan", while the
// roles and device groups go in as JSON arrays. The email is inserted unescaped, so it must hold
// nothing that JSON would escape.
std::string createBody(const std::string &email) {
    return R"({"username":")" + email + R"(","firstName":"Ann","lastName":"nan","email":")" + email +
           R"(","roles":["Admin","Tester"],"deviceGroups":["Lab A"],"enabled":"True","tempPassword":"False",)"
           R"("isIdpUser":"0","idpUsername":"nan","password":")" +
           kCreatePassword + R"("})";
}

// Takes the log's bare file name, as the dialog shows it without a folder.
SeenDialog successDialog(const std::string &logFile) {
    SeenDialog dialog;
    dialog.title = QStringLiteral("Success");
    dialog.text = QString::fromStdString("Operation Successful. Please refer " + logFile + " file for the details");
    dialog.icon = QMessageBox::Information;
    return dialog;
}

void expectOneDialog(const std::vector<SeenDialog> &dialogs, const QString &title, const QString &text) {
    // The count must be right before dialogs[0] is read. A failed ASSERT leaves this helper, not
    // the test that called it.
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, title);
    EXPECT_EQ(dialogs[0].text, text);
}

// Gives one column from top to bottom, with "<empty>" for empty cells, so that an expected list
// can tell a blanked password from any text.
std::vector<std::string> columnTexts(const SheetTable &table, const std::string &column) {
    std::vector<std::string> values;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        values.push_back(table.cell(column, row).isEmpty() ? "<empty>" : table.cell(column, row).cellText());
    return values;
}

// Holds the simulator and the window for one test, and ends each test with the search for secrets.
class BatchOperations : public ::testing::Test {
protected:
    void TearDown() override {
        std::vector<std::string> secrets;
        // Each secret is searched for as it is, percent-encoded and form-encoded. The plus sign
        // and blank in the token change under encoding, so a search for the raw text alone would
        // miss an encoded one.
        for (const std::string &secret : {std::string(kTestToken), kCreatePassword, kUpdatePassword}) {
            secrets.push_back(secret);
            secrets.push_back(percentEncode(secret));
            secrets.push_back(formEncode(secret));
        }
        // TearDown runs before the members are destroyed, so the console stream and the working
        // directory with info.log are still there.
        expectNoSecrets(window.console(), secrets, "the console");
        expectNoSecrets(window.errorLog(), secrets, "info.log");
    }

    // Writes the table into the working directory and returns the full path for the form. A test
    // that needs several inputs gives each its own file name, otherwise the next one replaces
    // input.xlsx.
    std::string input(const SheetTable &table, const std::string &sheet, const std::string &name = "input.xlsx") {
        const std::string path = window.file(name).string();
        writeSheet(table, path, sheet);
        return path;
    }

    // Must stay above the window, which is built from it and, as members are destroyed in reverse
    // order, goes before it.
    std::unique_ptr<CloudSimulator> sim = startOperationsSimulator();
    OperationsWindow window{*sim};
};

TEST_F(BatchOperations, EachRunStartsFromEmptyOutcomeLists) {
    const std::string path =
        input(SheetTable({"UserID"}, {{text("gone@example.com")}, {text("x@example.com")}}), "DeleteUser");
    // A request outside any batch (the users export) leaves its pair behind.
    window.run("Export Users List", window.file("users.xlsx").string());
    // The export's single request leaves one entry, so a Delete run that did not clear the lists
    // would end with three.
    EXPECT_EQ(window.ui().requestStatus.size(), 1u);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        window.run("Delete Users", path);
        // Neither user exists in the simulator, so both rows fail. Exactly two entries after the
        // second run as well show that the first run's pair is gone.
        EXPECT_EQ(window.ui().requestStatus, (std::vector<std::string>{"Failed", "Failed"}));
        EXPECT_EQ(window.ui().requestResponse.size(), 2u);
    }
}

TEST_F(BatchOperations, CreateUsersSendsOneBodyPerRowAndWritesTheLog) {
    std::vector<std::string> columns = kCreateColumns;
    // A column the operation does not know, put between FirstName and LastName. It must reach the
    // log in its place but stay out of the request, and createBody indeed has no such member.
    columns.insert(columns.begin() + 2, "Notes");
    std::vector<SheetTable::Row> rows = {createRow("ann@example.com"), createRow("bob+qa@example.com")};
    // The rows get their Notes cell at the same index 2 as the column. One is a text and one a
    // number, to show that the log keeps the kind of cell.
    rows[0].insert(rows[0].begin() + 2, text("kept"));
    rows[1].insert(rows[1].begin() + 2, number(2.5));
    const SheetTable sheet(columns, rows);
    const auto dialogs = window.run("Create Users", input(sheet, "CreateUser"));

    expectOneDialog(dialogs, "Success", successDialog("Create User Log.xlsx").text);
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string email = i == 0 ? "ann@example.com" : "bob+qa@example.com";
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, "/api/v1/users");
        // The recorded host can carry a port, which is cut off here. Without a colon, find gives
        // npos and the whole host is compared.
        EXPECT_EQ(requests[i].host.substr(0, requests[i].host.find(':')), sim->restHost());
        EXPECT_EQ(requests[i].header("Tessaron-Authorization"), std::optional<std::string>(kTestToken));
        EXPECT_EQ(requests[i].header("Content-Type"), std::optional<std::string>("application/json"));
        EXPECT_EQ(requests[i].body, createBody(email));
        EXPECT_TRUE(sim->user(email).has_value());
    }

    const SheetTable log = readSheet(window.file("Create User Log.xlsx").string(), "CreateUser");
    // The log has the input's columns in their order, with Status and Message added at the end.
    std::vector<std::string> logColumns = columns;
    logColumns.insert(logColumns.end(), {"Status", "Message"});
    EXPECT_EQ(log.columnNames(), logColumns);
    EXPECT_EQ(columnTexts(log, "Status"), (std::vector<std::string>{"Success", "Success"}));
    EXPECT_EQ(columnTexts(log, "Message"), (std::vector<std::string>{"Success", "Success"}));
    // The password was sent but must not be written to the log, so its cells come back empty.
    EXPECT_EQ(columnTexts(log, "Password"), (std::vector<std::string>{"<empty>", "<empty>"}));
    // The log keeps the input's own cells: Enabled is still a boolean here, though the request
    // carried the text "True".
    EXPECT_EQ(log.cell("Enabled", 0), boolean(true));
    EXPECT_EQ(log.cell("IsIdpUser", 1), number(0));
    EXPECT_EQ(log.cell("Notes", 1), number(2.5));
    EXPECT_TRUE(log.cell("LastName", 0).isEmpty());

    // The log as another reader sees it.
    const std::string script = "import openpyxl,sys\n"
                               "wb=openpyxl.load_workbook(sys.argv[1])\n"
                               "print(wb.sheetnames)\n"
                               "for r in wb['CreateUser'].iter_rows(values_only=True): print(r)\n";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(window.file("read.py")) << script;
    // The relative names work because the window's working directory is the current one. The
    // quotes are needed for the blanks in the log's name.
    ASSERT_EQ(std::system("/usr/bin/python3 read.py 'Create User Log.xlsx' > openpyxl.txt"), 0);
    std::ifstream seen(window.file("openpyxl.txt"));
    const std::string printed((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
    // openpyxl prints None for a cell without a value. The None before 'Success' therefore shows
    // that the password cell is really empty, and the bare True, False and 0 show that those cells
    // were not turned into texts.
    EXPECT_EQ(printed,
              "['CreateUser']\n"
              "('Email', 'FirstName', 'Notes', 'LastName', 'Roles', 'DeviceGroups', 'Enabled', 'TempPassword', "
              "'IsIdpUser', 'IdpUsername', 'Password', 'Status', 'Message')\n"
              "('ann@example.com', 'Ann', 'kept', None, '[\"Admin\",\"Tester\"]', '[\"Lab A\"]', True, False, 0, "
              "None, None, 'Success', 'Success')\n"
              "('bob+qa@example.com', 'Ann', 2.5, None, '[\"Admin\",\"Tester\"]', '[\"Lab A\"]', True, False, 0, "
              "None, None, 'Success', 'Success')\n");

    // The console counts data rows from 1, without the header, unlike the failure messages that
    // name sheet rows.
    EXPECT_NE(window.console().find("Row 2 of 2: Success"), std::string::npos);
    EXPECT_EQ(window.errorLog().find("Exception occurred"), std::string::npos);
}

TEST_F(BatchOperations, RefusedRowsAreLoggedWithTheirBodiesAndTheBatchSucceeds) {
    sim->answerNext(scripted(400, R"({"error":"user exists"})"));
    // Only status 200 counts as success: a 201 is logged as Failed, with its body as the message.
    sim->answerNext(scripted(201, "created, but not 200"));
    const SheetTable sheet(kCreateColumns, {createRow("a@example.com"), createRow("b@example.com")});
    const auto dialogs = window.run("Create Users", input(sheet, "CreateUser"));

    // The success dialog says that the batch ran to its end and the log was written, not that
    // every row was accepted.
    expectOneDialog(dialogs, "Success", successDialog("Create User Log.xlsx").text);
    const SheetTable log = readSheet(window.file("Create User Log.xlsx").string(), "CreateUser");
    EXPECT_EQ(columnTexts(log, "Status"), (std::vector<std::string>{"Failed", "Failed"}));
    EXPECT_EQ(columnTexts(log, "Message"),
              (std::vector<std::string>{R"({"error":"user exists"})", "created, but not 200"}));
    EXPECT_NE(window.console().find("Row 1 of 2: Failed"), std::string::npos);
}

// Batch > Retry Rows That Did Not Succeed after a batch with failed and unsent rows: only those go again, with the
// passwords of the workbook the form names, and their outcomes go back into the same log.
TEST_F(BatchOperations, RetryRowsSendsOnlyWhatDidNotSucceedAndMergesTheLog) {
    sim->addUser({{"username", "a@example.com"}}); // the scripted success below creates nobody
    sim->addUser({{"username", "taken@example.com"}});
    sim->answerNext(scripted(200, R"({"id":1})"));
    sim->answerNext(scripted(500, R"({"error":"backend down"})"));
    // A 401 ends the batch, so the two rows after it are not sent. The first run thus leaves a
    // success, two kinds of failure and two unsent rows for the retry to choose from.
    sim->answerNext(scripted(401, R"({"error":"bad credentials"})"));
    std::vector<SheetTable::Row> rows;
    for (const char *email : {"a@example.com", "b@example.com", "c@example.com", "d@example.com", "taken@example.com"})
        rows.push_back(createRow(email));
    const std::string path = input(SheetTable(kCreateColumns, rows), "CreateUser");
    window.run("Create Users", path);
    const std::string logPath = window.file("Create User Log.xlsx").string();
    const SheetTable before = readSheet(logPath, "CreateUser");
    ASSERT_EQ(columnTexts(before, "Status"),
              (std::vector<std::string>{"Success", "Failed", "Failed", "Not sent", "Not sent"}));

    // From here the recorded requests are those of the retry alone.
    sim->clearRequests();
    const auto dialogs = window.retry("Create Users", path);
    expectOneDialog(dialogs, QStringLiteral("Success"),
                    QStringLiteral("Operation Successful. Please refer Create User Log.xlsx file for the details"));
    // The rows b, c and d are now created. The fourth is refused because its user was added to the
    // simulator at the start.
    EXPECT_EQ(dialogs[0].details, QStringLiteral("3 rows succeeded, 1 failed. See the Status and Message columns."));
    const std::vector<RecordedRequest> sent = sim->requests();
    ASSERT_EQ(sent.size(), 4u);
    // The retry must keep the sheet's order, since request n is compared with entry n of this
    // list.
    const char *again[] = {"b@example.com", "c@example.com", "d@example.com", "taken@example.com"};
    for (std::size_t n = 0; n < sent.size(); ++n) {
        EXPECT_EQ(sent[n].method, "POST");
        EXPECT_EQ(sent[n].body, createBody(again[n])); // the password of the input, never "nan"
    }
    for (const char *user : {"b@example.com", "c@example.com", "d@example.com"})
        EXPECT_TRUE(sim->user(user).has_value()) << user;
    const SheetTable merged = readSheet(logPath, "CreateUser");
    EXPECT_EQ(merged.columnNames(), before.columnNames());
    // The row that had succeeded must stay as it was in every cell, its message included.
    EXPECT_EQ(merged.rows()[0], before.rows()[0]);
    EXPECT_EQ(columnTexts(merged, "Status"),
              (std::vector<std::string>{"Success", "Success", "Success", "Success", "Failed"}));
    EXPECT_NE(columnTexts(merged, "Message")[4].find("exist"), std::string::npos) << columnTexts(merged, "Message")[4];
    // The retry takes the passwords from the input workbook for sending, yet the merged log still
    // must not hold them.
    EXPECT_EQ(columnTexts(merged, "Password"), std::vector<std::string>(5, "<empty>"));

    // Once more, the cloud now taking it: only the row that failed; then every row has succeeded.
    sim->clearRequests();
    // Without this answer the simulator would refuse the existing user again, and the log would
    // not reach the state where every row has succeeded.
    sim->answerNext(scripted(200, R"({"id":9})"));
    window.retry("Create Users", path);
    EXPECT_EQ(sim->requests().size(), 1u);
    EXPECT_EQ(columnTexts(readSheet(logPath, "CreateUser"), "Status"), std::vector<std::string>(5, "Success"));
    sim->clearRequests();
    // With no row left to send, the retry ends with a success dialog of its own and sends no
    // request.
    const auto nothing = window.retry("Create Users", path);
    expectOneDialog(nothing, QStringLiteral("Success"),
                    QStringLiteral("Every row of Create User Log.xlsx succeeded already; nothing was sent"));
    EXPECT_TRUE(sim->requests().empty());

    // Another batch's retry reads its own log, which is not there: a clear failure, nothing sent.
    const auto none = window.retry("Delete Users", path);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].title, QStringLiteral("Failed"));
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_NE(window.console().find("There is no log workbook Delete User Log.xlsx to retry"), std::string::npos);
}

// A journal that an earlier batch left beside the log keeps the window's Run from starting: nothing is sent, the log
// is not replaced, and the dialog says how to write that batch's log first.
TEST_F(BatchOperations, PendingJournalKeepsTheRunFromStarting) {
    const SheetTable sheet(kCreateColumns, {createRow("a@example.com")});
    const std::string path = input(sheet, "CreateUser");
    {
        // The block ends this Journal before Run starts, so the window meets only the file left on
        // disk. In it the first row is marked as sent, with no outcome recorded.
        Journal earlier;
        earlier.open(window.file("Create User Log.xlsx").string(),
                     batchJournalIdentity(createUsersBatch(), path, sheet), {});
        earlier.sent(0);
    }
    // The bytes are kept for the last check. They are the earlier batch's record, so a refused Run
    // must neither add to the journal nor shorten it.
    const std::string journal = readFileBytes(window.file(".Create User Log.xlsx.journal"));
    const auto dialogs = window.run("Create Users", path);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Failed");
    EXPECT_NE(dialogs[0].detailedText.toStdString().find("of an earlier batch is still there"), std::string::npos)
        << dialogs[0].detailedText.toStdString();
    // The details must name the command that deals with the journal, as Run itself will not go on
    // while it is there.
    EXPECT_NE(dialogs[0].detailedText.toStdString().find("tessaron recover"), std::string::npos);
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_FALSE(fs::exists(window.file("Create User Log.xlsx")));
    EXPECT_EQ(readFileBytes(window.file(".Create User Log.xlsx.journal")), journal);
}

TEST_F(BatchOperations, HeaderOnlySheetSendsNothingAndLogsTheHeaders) {
    // No rows is not a fault: the batch ends in success and still writes a log, with the two added
    // columns and nothing below them.
    const auto dialogs = window.run("Create Users", input(SheetTable(kCreateColumns, {}), "CreateUser"));
    expectOneDialog(dialogs, "Success", successDialog("Create User Log.xlsx").text);
    EXPECT_TRUE(sim->requests().empty());
    const SheetTable log = readSheet(window.file("Create User Log.xlsx").string(), "CreateUser");
    std::vector<std::string> logColumns = kCreateColumns;
    logColumns.insert(logColumns.end(), {"Status", "Message"});
    EXPECT_EQ(log.columnNames(), logColumns);
    EXPECT_EQ(log.rowCount(), 0u);
}

// Every row is checked before the first request: a fault anywhere in the sheet sends nothing.
TEST_F(BatchOperations, SheetFaultsSendNothingAndWriteNoLog) {
    // The create columns without Roles. The row built for them holds "x" in every cell, so
    // DeviceGroups is no JSON either; the expected message shows that the missing column is what
    // gets reported.
    const std::vector<std::string> noRoles = {"Email",        "FirstName", "LastName",    "DeviceGroups", "Enabled",
                                              "TempPassword", "IsIdpUser", "IdpUsername", "Password"};
    const struct {
        const char *name;
        SheetTable sheet;
        // The first case names its sheet "createuser" while the operation looks for "CreateUser",
        // so a name that differs only in case must not be accepted.
        std::string sheetName;
        // The number of requests expected, which is 0 throughout, even where good rows stand above
        // the bad one.
        std::size_t sent;
        // A sheet row counts the header as row 1, so the third data row, with the empty Roles
        // cell, is reported as sheet row 4.
        std::string consoleNames; // what the failure's console line says about the place
    } cases[] = {
        {"no CreateUser sheet", SheetTable(kCreateColumns, {createRow("a@example.com")}), "createuser", 0,
         "CreateUser"},
        {"no Roles column", SheetTable(noRoles, {SheetTable::Row(noRoles.size(), text("x"))}), "CreateUser", 0,
         R"(Column "Roles": the sheet CreateUser has no such column)"},
        {"empty Roles in row 3",
         SheetTable(kCreateColumns, {createRow("r1@example.com"), createRow("r2@example.com"),
                                     createRow("r3@example.com", kEmpty), createRow("r4@example.com")}),
         "CreateUser", 0, R"(Sheet row 4, column "Roles": the cell text "nan" is not JSON)"},
        {"boolean TRUE in Roles", SheetTable(kCreateColumns, {createRow("t@example.com", boolean(true))}), "CreateUser",
         0, R"(column "Roles": the cell text "True" is not JSON)"},
        {"bad cell at sheet row 400",
         [] {
             // Builds 399 data rows, which fill the sheet rows 2 to 400. The fault sits in the
             // last one, so 398 good rows come before it and still none of them may be sent.
             std::vector<SheetTable::Row> rows;
             for (int i = 0; i < 399; ++i)
                 rows.push_back(createRow("n" + std::to_string(i) + "@example.com"));
             // Index 398 is sheet row 398 + 2 = 400. The text looks like a list, but Admin has no
             // quotes, so it is not JSON.
             rows[398] = createRow("late@example.com", text("[Admin]"));
             return SheetTable(kCreateColumns, rows);
         }(),
         "CreateUser", 0, R"(Sheet row 400, column "Roles": the cell text "[Admin]" is not JSON)"},
    };
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The requests add up over the cases, which share one simulator, so each case starts its
        // own count.
        sim->clearRequests();
        const auto dialogs =
            window.run("Create Users", input(c.sheet, c.sheetName, "input" + std::to_string(++run) + ".xlsx"));
        expectOneDialog(dialogs, "Failed", kGeneralFailure);
        EXPECT_EQ(dialogs[0].icon, QMessageBox::Critical);
        EXPECT_EQ(sim->requests().size(), c.sent);
        EXPECT_FALSE(std::filesystem::exists(window.file("Create User Log.xlsx")));
        EXPECT_NE(window.console().find(c.consoleNames), std::string::npos);
    }
    EXPECT_NE(window.errorLog().find("Exception occurred"), std::string::npos);
    EXPECT_NE(window.errorLog().find(R"(Sheet row 400, column "Roles")"), std::string::npos);
    // This address stood in a good row above a faulty one, so its user would exist if rows were
    // sent as they are checked.
    EXPECT_FALSE(sim->user("r1@example.com").has_value());
}

// The token refused at row 3 of 5: the token check's dialog alone, and a log that keeps every row.
TEST_F(BatchOperations, RejectedTokenStopsTheBatchAndKeepsTheLog) {
    // Only three answers are scripted for five rows: the third one refuses the token, and nothing
    // may be sent after it.
    sim->answerNext(scripted(200, R"({"id":1})"));
    sim->answerNext(scripted(400, R"({"error":"exists"})"));
    sim->answerNext(scripted(401, R"({"error":"bad credentials"})"));
    std::vector<SheetTable::Row> rows;
    for (const char *email : {"a@example.com", "b@example.com", "c@example.com", "d@example.com", "e@example.com"})
        rows.push_back(createRow(email));
    const auto dialogs = window.run("Create Users", input(SheetTable(kCreateColumns, rows), "CreateUser"));

    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Failed"));
    EXPECT_NE(dialogs[0].text, QString(kGeneralFailure));
    EXPECT_EQ(sim->requests().size(), 3u);
    // A refused token ends the batch in an orderly way and is not recorded as an exception.
    EXPECT_EQ(window.errorLog().find("Exception occurred"), std::string::npos);
    const SheetTable log = readSheet(window.file("Create User Log.xlsx").string(), "CreateUser");
    EXPECT_EQ(columnTexts(log, "Status"),
              (std::vector<std::string>{"Success", "Failed", "Failed", "Not sent", "Not sent"}));
    // The refused row is the third data row, so it is sheet row 4. The unsent rows get this text,
    // while the refused row keeps the body of its own response.
    const std::string notSent = "Not sent: the batch stopped at sheet row 4 because the security token was refused";
    EXPECT_EQ(columnTexts(log, "Message"),
              (std::vector<std::string>{"Success", R"({"error":"exists"})", R"({"error":"bad credentials"})", notSent,
                                        notSent}));
    EXPECT_NE(window.console().find("holds the rows sent"), std::string::npos);

    // The layout as another reader sees it: bold frozen header, a filter over the table, Status marked where a
    // row failed or was not sent.
    std::ofstream(window.file("layout.py")) << "import openpyxl,sys\n"
                                               "ws=openpyxl.load_workbook(sys.argv[1])['CreateUser']\n"
                                               "print(ws.freeze_panes, ws.auto_filter.ref, ws['A1'].font.b)\n"
                                               "status=[c for c in ws[1] if c.value=='Status'][0].column\n"
                                               "for r in range(2, ws.max_row+1):\n"
                                               "  c=ws.cell(r, status); print(c.value, c.fill.fill_type is not None)\n";
    ASSERT_EQ(std::system("/usr/bin/python3 layout.py 'Create User Log.xlsx' > layout.txt"), 0);
    std::ifstream seen(window.file("layout.txt"));
    // A2 as the freeze point keeps row 1 in view. The filter A1:L6 spans twelve columns, the ten
    // of the input plus Status and Message, and six rows, the header and five data rows. Only the
    // Success cell has no fill.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}),
              "A2 A1:L6 True\nSuccess False\nFailed True\nFailed True\nNot sent True\nNot sent True\n");
    // The three counts add up to the sheet's five rows: 1 + 2 + 2.
    EXPECT_EQ(window.ui().statusbar->currentMessage(),
              "Create Users: 1 succeeded, 2 failed, 2 not sent. Log: Create User Log.xlsx");
}

TEST_F(BatchOperations, RowWithoutResponseKeepsItsFailureAndTheBatchGoesOn) {
    // An earlier Run leaves a token refusal as the last response received.
    const SheetTable sheet(kCreateColumns, {createRow("lost@example.com"), createRow("good@example.com")});
    const std::string path = input(sheet, "CreateUser");
    // The wrong token gives this run the token check's dialog, not the general failure. The same
    // window is used again below, so that the refusal is really left over in it.
    auto dialogs = window.run("Create Users", path, "made-up-wrong-token");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_NE(dialogs[0].text, QString(kGeneralFailure));
    sim->clearRequests();

    // A chunked answer whose body is no chunk: the client gets no usable response for the first row, and the
    // stale refusal must not be judged in its place.
    sim->answerNext(scripted(200, "not a chunk", "application/json", {{"Transfer-Encoding", "chunked"}}));
    dialogs = window.run("Create Users", path);

    expectOneDialog(dialogs, "Success", successDialog("Create User Log.xlsx").text);
    // Both requests reached the simulator. The first row failed only because its answer could not
    // be read, and that does not stop the batch.
    EXPECT_EQ(sim->requests().size(), 2u);
    const SheetTable log = readSheet(window.file("Create User Log.xlsx").string(), "CreateUser");
    EXPECT_EQ(columnTexts(log, "Status"), (std::vector<std::string>{"Failed", "Success"}));
    // There is no response body to log for the lost row, so its message is the client's own
    // general text.
    EXPECT_EQ(columnTexts(log, "Message"),
              (std::vector<std::string>{"Please check the details entered and try again", "Success"}));
    EXPECT_TRUE(sim->user("good@example.com").has_value());
    // The request layer's record of the lost row.
    EXPECT_NE(window.errorLog().find("Exception occurred"), std::string::npos);
}

// A log workbook that could not replace what is at its place: nothing is sent, and the error log names the file and
// why; the folder stays.
TEST_F(BatchOperations, LogWorkbookThatCannotBeWrittenSendsNothing) {
    // A folder cannot be replaced by the log file. This has to be noticed before the first
    // request, or rows would go out with no place for their outcomes.
    std::filesystem::create_directory(window.file("Create User Log.xlsx"));
    const SheetTable sheet(kCreateColumns, {createRow("a@example.com"), createRow("b@example.com")});
    const auto dialogs = window.run("Create Users", input(sheet, "CreateUser"));
    expectOneDialog(dialogs, "Failed", kGeneralFailure);
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_NE(window.errorLog().find("Cannot write workbook 'Create User Log.xlsx': a folder of that name is in the "
                                     "way. Nothing was sent"),
              std::string::npos)
        << window.errorLog();
    EXPECT_TRUE(std::filesystem::is_directory(window.file("Create User Log.xlsx")));
}

// A log workbook that fails at the end, though every row went out (a folder took its place meanwhile): the failure
// dialog keeps its text and says where the record of every row is instead.
TEST_F(BatchOperations, LogWorkbookThatFailsAtTheEndNamesItsRecordInTheDialog) {
    const SheetTable sheet(kCreateColumns, {createRow("a@example.com"), createRow("b@example.com")});
    const std::string book = input(sheet, "CreateUser");
    ScriptedAnswer slow = scripted(200, "{}");
    // The first answer is held back so that the batch is still running when the other thread
    // creates the folder.
    slow.delay = std::chrono::milliseconds(300);
    sim->answerNext(slow);
    // Waits until the first request is recorded, and only then puts the folder in place. By that
    // time the check of the log's place, made before sending, has passed, so the failure comes
    // when the log is written.
    std::thread meanwhile([&] {
        // The deadline ends the wait if no request ever comes; otherwise the join below would
        // hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (sim->requests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::filesystem::create_directory(window.file("Create User Log.xlsx"));
    });
    const auto dialogs = window.run("Create Users", book);
    // Must come before the checks: a failed ASSERT returns from the test, and destroying a thread
    // that was not joined ends the whole program.
    meanwhile.join();
    expectOneDialog(dialogs, "Failed",
                    QString(kGeneralFailure) +
                        "\n\nThe outcome of every row is in Create User Log.csv instead, with the log's columns.");
    EXPECT_EQ(sim->requests().size(), 2u);
    std::ifstream in(window.file("Create User Log.csv"), std::ios::binary);
    const std::string record((std::istreambuf_iterator<char>(in)), {});
    // The address of the last row shows that the record goes to the end of the batch and not only
    // to the first row.
    EXPECT_NE(record.find("\"b@example.com\""), std::string::npos) << record;
    EXPECT_NE(window.errorLog().find("The outcome of every row is in Create User Log.csv"), std::string::npos);
}

TEST_F(BatchOperations, EarlierLogAsInputRefillsStatusAndMessageInPlace) {
    const SheetTable sheet(kCreateColumns, {createRow("again@example.com")});
    window.run("Create Users", input(sheet, "CreateUser"));
    // The log is both the input and the file to be replaced here, so it must be read in full
    // before the new one takes its place.
    const auto dialogs = window.run("Create Users", window.file("Create User Log.xlsx").string());

    expectOneDialog(dialogs, "Success", successDialog("Create User Log.xlsx").text);
    // The requests are not cleared between the runs, so index 1 is the second run's only request.
    ASSERT_EQ(sim->requests().size(), 2u);
    // The second run sends "nan" as password: the log's Password cells are empty.
    EXPECT_EQ(sim->requests()[1].body,
              createBody("again@example.com")
                  .replace(createBody("again@example.com").find(kCreatePassword), kCreatePassword.size(), "nan"));
    const SheetTable log = readSheet(window.file("Create User Log.xlsx").string(), "CreateUser");
    std::vector<std::string> logColumns = kCreateColumns;
    logColumns.insert(logColumns.end(), {"Status", "Message"});
    // The input already has Status and Message, so they are filled again in place. Adding them
    // once more would give fourteen columns instead of twelve.
    EXPECT_EQ(log.columnNames(), logColumns);
    // The first run created the user, so creating it again is refused. The earlier Success must be
    // overwritten.
    EXPECT_EQ(columnTexts(log, "Status"), (std::vector<std::string>{"Failed"}));
    EXPECT_NE(columnTexts(log, "Message")[0].find("exists"), std::string::npos);
}

TEST_F(BatchOperations, UpdateUsersSendsPasswordOnlyWhenIsIdpUserEqualsFalse) {
    const std::vector<std::string> columns = {"Email",        "FirstName", "LastName", "Enabled",
                                              "TempPassword", "IsIdpUser", "Password"};
    // The password goes along when the cell is the boolean false or the number 0, which counts as
    // equal to false. The text "False" does not count, although it is sent as the same "False",
    // and neither does an empty cell, which is sent as "nan".
    const struct {
        CellValue isIdpUser;
        std::string tail; // the body after "tempPassword"
    } cases[] = {
        {boolean(true), R"("isIdpUser":"True"})"},
        {boolean(false), R"("isIdpUser":"False","password":")" + kUpdatePassword + R"("})"},
        {number(0), R"("isIdpUser":"0","password":")" + kUpdatePassword + R"("})"},
        {kEmpty, R"("isIdpUser":"nan"})"},
        {text("False"), R"("isIdpUser":"False"})"},
    };
    std::vector<SheetTable::Row> rows;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string email = "u" + std::to_string(i) + "@example.com";
        // Update changes existing users, so each one must be in the simulator first for its row to
        // succeed.
        sim->addUser({{"username", email}});
        rows.push_back({text(email), text("Una"), text("Ito"), boolean(false), text("no"), cases[i].isIdpUser,
                        text(kUpdatePassword)});
    }
    const auto dialogs = window.run("Update Users", input(SheetTable(columns, rows), "UpdateUser"));

    expectOneDialog(dialogs, "Success", successDialog("Update User Log.xlsx").text);
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string email = "u" + std::to_string(i) + "@example.com";
        EXPECT_EQ(requests[i].method, "PATCH");
        EXPECT_EQ(requests[i].target, "/api/v1/users");
        // The boolean in Enabled is sent as "False", while the text "no" in TempPassword goes out
        // as it stands.
        EXPECT_EQ(requests[i].body, R"({"username":")" + email + R"(","firstName":"Una","lastName":"Ito","email":")" +
                                        email + R"(","enabled":"False","tempPassword":"no",)" + cases[i].tail);
    }
    const SheetTable log = readSheet(window.file("Update User Log.xlsx").string(), "UpdateUser");
    // The password column is blanked in every row, also in those whose request left the password
    // out.
    EXPECT_EQ(columnTexts(log, "Password"), std::vector<std::string>(std::size(cases), "<empty>"));
    EXPECT_EQ(columnTexts(log, "Status"), std::vector<std::string>(std::size(cases), "Success"));
}

TEST_F(BatchOperations, UpdateSheetWithoutPasswordFailsOnlyWhenARowNeedsIt) {
    const std::vector<std::string> columns = {"Email", "FirstName", "LastName", "Enabled", "TempPassword", "IsIdpUser"};
    std::vector<SheetTable::Row> rows;
    for (int i = 0; i < 4; ++i) {
        const std::string email = "p" + std::to_string(i) + "@example.com";
        sim->addUser({{"username", email}});
        // IsIdpUser is true in every row, so no row needs a password and the sheet can do without
        // the column.
        rows.push_back({text(email), text("P"), text("Q"), boolean(true), boolean(false), boolean(true)});
    }
    auto dialogs = window.run("Update Users", input(SheetTable(columns, rows), "UpdateUser", "all-idp.xlsx"));
    expectOneDialog(dialogs, "Success", successDialog("Update User Log.xlsx").text);
    EXPECT_EQ(sim->requests().size(), 4u);

    // Removes the first run's log, so that the check below can tell that the second run wrote
    // none.
    std::filesystem::remove(window.file("Update User Log.xlsx"));
    sim->clearRequests();
    // Index 5 is IsIdpUser. One row that now needs a password makes the missing column a fault of
    // the whole sheet, and the two rows above it are not sent either.
    rows[2][5] = boolean(false);
    dialogs = window.run("Update Users", input(SheetTable(columns, rows), "UpdateUser", "third-false.xlsx"));
    expectOneDialog(dialogs, "Failed", kGeneralFailure);
    EXPECT_EQ(sim->requests().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(window.file("Update User Log.xlsx")));
    EXPECT_NE(window.console().find(R"(Column "Password": the sheet UpdateUser has no such column)"),
              std::string::npos);
}

TEST_F(BatchOperations, DeleteUsersSendsTheEncodedUserIdAndNoBody) {
    // Only this user exists. The sheet names it in rows one and three, so the first delete
    // succeeds and the repeated one fails because the user is gone.
    sim->addUser({{"username", "a+b@example.com"}});
    const SheetTable sheet({"UserID", "Comment"}, {{text("a+b@example.com"), text("first")},
                                                   {text("no-one@example.com"), text("not there")},
                                                   {text("a+b@example.com"), kEmpty}});
    const auto dialogs = window.run("Delete Users", input(sheet, "DeleteUser"));

    expectOneDialog(dialogs, "Success", successDialog("Delete User Log.xlsx").text);
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 3u);
    // The plus sign must be sent as %2B, since a bare plus in a query is commonly read as a blank
    // and would name another user. The first and third targets are the same: duplicate rows are
    // sent one by one, not merged.
    const std::string targets[] = {"/api/v1/users?username=a%2Bb%40example.com",
                                   "/api/v1/users?username=no-one%40example.com",
                                   "/api/v1/users?username=a%2Bb%40example.com"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, "DELETE");
        EXPECT_EQ(requests[i].target, targets[i]);
        // The user is named by the query alone, and the Comment column does not go into the
        // request.
        EXPECT_EQ(requests[i].body, "");
        EXPECT_EQ(requests[i].header("Tessaron-Authorization"), std::optional<std::string>(kTestToken));
    }
    EXPECT_FALSE(sim->user("a+b@example.com").has_value());
    const SheetTable log = readSheet(window.file("Delete User Log.xlsx").string(), "DeleteUser");
    EXPECT_EQ(log.columnNames(), (std::vector<std::string>{"UserID", "Comment", "Status", "Message"}));
    EXPECT_EQ(columnTexts(log, "Status"), (std::vector<std::string>{"Success", "Failed", "Failed"}));
    EXPECT_NE(window.console().find("UserID: a+b@example.com"), std::string::npos);

    // An empty UserID would delete the user "nan": the check refuses the sheet and nothing is sent.
    sim->clearRequests();
    // The empty cell is in the second data row, which is sheet row 3. The good row above it must
    // not be sent either.
    const SheetTable empty({"UserID", "Comment"}, {{text("a+b@example.com"), kEmpty}, {kEmpty, text("no id")}});
    expectOneDialog(window.run("Delete Users", input(empty, "DeleteUser", "empty.xlsx")), "Failed", kGeneralFailure);
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_NE(window.console().find(
                  R"(Sheet row 3, column "UserID": the cell is empty: the request would name the user "nan")"),
              std::string::npos)
        << window.console();
}

} // namespace
