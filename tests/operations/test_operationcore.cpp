// The operations' loops through a scripted request port and a recording reporter: no window, no network.
#include "operations/journal.h"
#include "operations/operationcore.h"
#include "operations/retry.h"
#include "tests/settings/ordinaryuser.h"
#include "tests/support/cells.h"
#include "tests/support/runpython.h"
#include "tests/support/tempworkdir.h"

#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <thread>

namespace fs = std::filesystem;

namespace {

// The request layer's own verdict on a response.
RequestOutcome answer(long status, std::string body = "{}") {
    return verdictOn({status, std::move(body)}, "POST https://acme.app.tessaron.com/api/v1/users");
}

// The cloud asks to wait.
RequestOutcome busy(long status = 429, std::string retryAfter = "0") {
    HttpResponse response{status, R"({"error":"slow down"})"};
    response.retryAfter = std::move(retryAfter);
    return verdictOn(std::move(response), "POST https://acme.app.tessaron.com/api/v1/users");
}

RequestOutcome silence() {
    RequestOutcome outcome;
    outcome.verdict = Verdict::NoResponse;
    outcome.reason = "Could not connect to server";
    return outcome;
}

// Answers requests from a script; after the script, every request gets `fallback`.
class ScriptedPort : public RequestPort {
public:
    explicit ScriptedPort(std::deque<RequestOutcome> script = {}, RequestOutcome fallback = answer(200))
        : m_script(std::move(script)), m_fallback(std::move(fallback)) {}
    RequestSettings settings() override { return current; }
    RequestOutcome send(const ServiceRequest &request) override {
        requests.push_back(request);
        if (onSend)
            onSend(requests.size());
        if (m_script.empty())
            return m_fallback;
        RequestOutcome next = std::move(m_script.front());
        m_script.pop_front();
        return next;
    }
    std::vector<ServiceRequest> requests;
    std::function<void(std::size_t)> onSend;
    RequestSettings current; // what settings() gives

private:
    std::deque<RequestOutcome> m_script;
    RequestOutcome m_fallback;
};

class RecordingReporter : public Reporter {
public:
    void console(const std::string &line) override { lines += line + "\n"; }
    void errorRecord(const std::exception &error) override { records.push_back(error.what()); }
    void setRowSecrets(std::vector<std::string>) override {}
    void progress(const std::string &text) override { progressTexts.push_back(text); }
    StopCause stopRequested() override { return stop; }
    void rowDone(const RowReport &row) override { rows.push_back(row); }
    void pageDone(const PageReport &page) override { pages.push_back(page); }
    void paused(const CloudPause &pause, const std::string &status) override {
        pauses.push_back(pause);
        progress(status);
    }
    // Waits take no time here; a close may come during one.
    StopCause waitUntil(std::chrono::steady_clock::time_point) override { return stopInWait; }

    std::string lines;
    std::vector<std::string> records;
    std::vector<std::string> progressTexts;
    std::vector<std::string> dialogs;
    StopCause stop = StopCause::None;
    std::vector<RowReport> rows;
    std::vector<PageReport> pages;
    std::vector<CloudPause> pauses;
    StopCause stopInWait = StopCause::None;
};

// The closing an operation's outcome asks a front end for, as the dialogs of these tests name it.
std::vector<std::string> closingTexts(const Outcome &outcome) {
    switch (closingOf(outcome)) {
    case Closing::None:
        return {};
    case Closing::TokenRefused:
        return {"token:" + tokenProblemMessage(outcome.problem)};
    case Closing::Success:
        return {"success:" + outcome.message + "|" + outcome.details};
    case Closing::Failure:
        return {"failed:" + outcome.message};
    }
    return {};
}

// An operation's outcome, its closing kept with the reporter's dialogs.
template <class Summary> Summary closedBy(RecordingReporter &reporter, Summary summary) {
    for (std::string &text : closingTexts(summary))
        reporter.dialogs.push_back(std::move(text));
    return summary;
}

const std::vector<std::string> kCreateColumns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                                 "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};

SheetTable::Row createRow(std::size_t n, const std::string &roles = R"(["Admin"])") {
    return {text("user" + std::to_string(n) + "@example.com"),
            text("Ann"),
            text("Lee"),
            text(roles),
            text("[]"),
            boolean(true),
            boolean(false),
            boolean(false),
            kEmpty,
            text("pw-" + std::to_string(n))};
}

SheetTable createSheet(std::size_t rows) {
    std::vector<SheetTable::Row> table;
    for (std::size_t n = 1; n <= rows; ++n)
        table.push_back(createRow(n));
    return SheetTable(kCreateColumns, table);
}

std::vector<std::string> column(const SheetTable &table, const std::string &name) {
    std::vector<std::string> values;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        values.push_back(table.cell(name, row).cellText());
    return values;
}

std::string fileBytes(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until `reached` says yes (for at most a minute).
void waitFor(const std::function<bool()> &reached) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!reached() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The names in a folder, sorted.
[[maybe_unused]] std::vector<std::string> filesIn(const fs::path &folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class BatchCore : public ::testing::Test {
protected:
    BatchSummary run(const SheetTable &sheet, ScriptedPort &port) {
        writeSheet(sheet, dir.file("input.xlsx").string(), "CreateUser");
        std::optional<SheetTable> table;
        return closedBy(reporter, runBatch(createUsersBatch(),
                                           {dir.file("input.xlsx").string(), "https://acme.app.tessaron.com/", {}},
                                           port, reporter, table));
    }
    SheetTable log() const { return readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser"); }
    bool logExists() const { return fs::exists(dir.file("Create User Log.xlsx")); }

    TempWorkDir dir;
    RecordingReporter reporter;
};

const std::string kSuccess = "Operation Successful. Please refer Create User Log.xlsx file for the details";

TEST_F(BatchCore, OutcomesCountsAndDialogDetails) {
    const struct {
        std::deque<RequestOutcome> answers;
        std::vector<std::string> statuses;
        std::string details;
    } cases[] = {
        {{answer(200), answer(200)},
         {"Success", "Success"},
         "2 rows succeeded, 0 failed. See the Status and Message columns."},
        {{answer(200), answer(400, "bad")},
         {"Success", "Failed"},
         "1 row succeeded, 1 failed. See the Status and Message columns."},
        {{answer(201, "created"), answer(500, "oops")},
         {"Failed", "Failed"},
         "No row succeeded: 2 rows failed. See the Status and Message columns."},
        // Rows without a response that are not consecutive go on.
        {{silence(), answer(200), silence()},
         {"Failed", "Success", "Failed"},
         "1 row succeeded, 2 failed. See the Status and Message columns."},
    };
    for (const auto &c : cases) {
        reporter = RecordingReporter();
        ScriptedPort port(c.answers);
        const BatchSummary summary = run(createSheet(c.statuses.size()), port);
        SCOPED_TRACE(c.details);
        EXPECT_EQ(port.requests.size(), c.statuses.size());
        EXPECT_EQ(column(log(), "Status"), c.statuses);
        EXPECT_EQ(summary.notSent, 0u);
        EXPECT_EQ(reporter.dialogs, std::vector<std::string>{"success:" + kSuccess + "|" + c.details});
    }
}

TEST_F(BatchCore, RequestsAreTheRowStepsInOrder) {
    ScriptedPort port;
    // Each request is made with the settings as they stand just before it goes out.
    port.current.token = "token-1";
    port.current.proxy = {true, "proxy", "1", false, "", ""};
    port.onSend = [&](std::size_t sends) {
        port.current.token = "token-" + std::to_string(sends + 1);
        port.current.proxy.enabled = false;
    };
    run(createSheet(2), port);
    ASSERT_EQ(port.requests.size(), 2u);
    EXPECT_EQ(port.requests[0].method, "POST");
    EXPECT_TRUE(port.requests[0].body.has_value());
    EXPECT_EQ(port.requests[0].token, "token-1");
    EXPECT_EQ(port.requests[1].token, "token-2");
    EXPECT_TRUE(port.requests[0].proxy.enabled);
    EXPECT_FALSE(port.requests[1].proxy.enabled);
    EXPECT_EQ(port.requests[1].secrets, std::vector<std::string>{"pw-2"});
    EXPECT_EQ(port.requests[0].target, "https://acme.app.tessaron.com/api/v1/users");
    EXPECT_EQ(port.requests[1].body->at("username"), "user2@example.com");
    EXPECT_EQ(port.requests[1].body->at("roles"), nlohmann::ordered_json::array({"Admin"}));
    EXPECT_EQ(reporter.progressTexts, (std::vector<std::string>{
                                          "Create Users: row 1 of 2 (0 succeeded, 0 failed)",
                                          "Create Users: row 2 of 2 (1 succeeded, 0 failed)",
                                          "Create Users: 2 succeeded, 0 failed, 0 not sent. Log: Create User Log.xlsx",
                                      }));
}

TEST_F(BatchCore, LongRefusedBodiesAreCutInTheLogAndOnTheConsole) {
    // 1 + 50,000 two-byte characters: every cut that ignored character boundaries would split one.
    std::string body = "a";
    for (int i = 0; i < 50000; ++i)
        body += "\xC3\xA9";
    ScriptedPort port({answer(400, body), answer(400, "short")});
    const std::size_t sheetBytes = body.size();
    run(createSheet(2), port);
    const SheetTable table = log();
    const std::string kept = table.cell("Message", 0).cellText();
    EXPECT_EQ(kept, body.substr(0, 1 + 2 * 32766)); // 32,767 characters
    EXPECT_EQ(table.cell("Message", 1).cellText(), "short");
    // The console shows the first 4,095 bytes (4,096 would split a character) and how much was left out.
    const std::string shown =
        "Response: " + body.substr(0, 4095) + " [" + std::to_string(sheetBytes - 4095) + " more bytes left out]\n";
    EXPECT_NE(reporter.lines.find(shown), std::string::npos);
    EXPECT_NE(reporter.lines.find("Response: short\n"), std::string::npos);
    EXPECT_LT(reporter.lines.size(), 10000u);
}

TEST_F(BatchCore, EchoedSecretsAreMaskedInTheLog) {
    // The row's password, the token and the proxy password, echoed in a refused body in several forms.
    ScriptedPort port({answer(400, R"({"error":"pw-1 PW%2D1 is weak; token Tok-Secret/9 (Tok-Secret%2F9), proxy )"
                                   R"(Proxy&#x2D;Pass"})")});
    port.current.token = "Tok-Secret/9";
    port.current.proxy = {true, "http://proxy", "3128", true, "bob", "Proxy-Pass"};
    run(createSheet(1), port);
    EXPECT_EQ(log().cell("Message", 0).cellText(),
              R"({"error":"******** ******** is weak; token ******** (********), proxy ********"})");
}

// Echoed in lower case, and an accented secret composed or decomposed whichever way it was typed: masked in the
// Message cell (the console's reporters mask with the same forms).
TEST_F(BatchCore, EchoedSecretsInLowerCaseOrOtherCompositionAreMasked) {
    const std::string composed = "Pr\xC3\xB6xy-Pass", decomposed = "Pro\xCC\x88xy-Pass";
    for (const std::string &typed : {composed, decomposed}) {
        const std::string echoed = typed == composed ? decomposed : composed;
        ScriptedPort port({answer(400, "{\"error\":\"token tok-secret/9, proxy " + echoed + ", PR\xC3\x96XY-PASS\"}")});
        port.current.token = "Tok-Secret/9";
        port.current.proxy = {true, "http://proxy", "3128", true, "bob", typed};
        run(createSheet(1), port);
        EXPECT_EQ(log().cell("Message", 0).cellText(), R"({"error":"token ********, proxy ********, ********"})");
    }
}

// Whatever stops the batch after a request went out, the log keeps every row: sent ones with their outcome, the
// rest "Not sent" with the reason.
TEST_F(BatchCore, StopsKeepARecordOfEveryRow) {
    const std::string refused = R"({"error":"bad credentials"})";
    const struct {
        const char *name;
        std::deque<RequestOutcome> answers;
        std::size_t stopAfterSends; // 0: never asked to stop
        std::size_t sent;
        std::string lastDialog;
        std::string notSentMessage;
        Ending ending;
        StopCause cause = StopCause::WindowClosed;
    } cases[] = {
        {"token refused at row 3",
         {answer(200), answer(400, "x"), answer(401, refused)},
         0,
         3,
         "token:Wrong Security Token. Please try with new SecurityToken",
         "Not sent: the batch stopped at sheet row 4 because the security token was refused",
         Ending::TokenRefused},
        {"no response three times",
         {answer(200), silence(), silence(), silence()},
         0,
         4,
         std::string("failed:") + kGeneralFailure,
         "Not sent: the batch stopped at sheet row 5 because the service could not be reached",
         Ending::Unreachable},
        {"body not UTF-8",
         {answer(200), answer(200, "ok\xFF")},
         0,
         2,
         std::string("failed:") + kGeneralFailure,
         "Not sent: the batch stopped at sheet row 3 because its response was not valid UTF-8 text",
         Ending::Failed},
        {"window closed during row 2", {}, 2, 2, "", "Not sent: stopped when the window was closed", Ending::Stopped},
        {"signal during row 2", {}, 2, 2, "", "Not sent: stopped by a signal", Ending::Stopped, StopCause::Signal},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reporter = RecordingReporter();
        ScriptedPort port(c.answers);
        port.onSend = [&](std::size_t sends) {
            if (sends == c.stopAfterSends)
                reporter.stop = c.cause;
        };
        const BatchSummary summary = run(createSheet(6), port);
        EXPECT_EQ(port.requests.size(), c.sent);
        EXPECT_EQ(summary.notSent, 6 - c.sent);
        EXPECT_EQ(summary.ending, c.ending);
        // Every row is reported once, in order, as the log records it.
        ASSERT_EQ(reporter.rows.size(), 6u);
        for (std::size_t row = 0; row < 6; ++row) {
            EXPECT_EQ(reporter.rows[row].sheetRow, row + 2);
            EXPECT_EQ(reporter.rows[row].user, "user" + std::to_string(row + 1) + "@example.com");
            EXPECT_EQ(reporter.rows[row].status == "Not sent", row >= c.sent);
            const bool responded = row < c.sent && (row >= c.answers.size() || c.answers[row].response.has_value());
            EXPECT_EQ(reporter.rows[row].httpStatus.has_value(), responded);
        }
        const SheetTable table = log();
        ASSERT_EQ(table.rowCount(), 6u);
        for (std::size_t row = 0; row < 6; ++row) {
            if (row < c.sent) {
                EXPECT_NE(table.cell("Status", row).cellText(), "Not sent");
            } else {
                EXPECT_EQ(table.cell("Status", row).cellText(), "Not sent");
                EXPECT_EQ(table.cell("Message", row).cellText(), c.notSentMessage);
            }
        }
        EXPECT_EQ(column(table, "Password"), std::vector<std::string>(6, "nan"));
        if (c.lastDialog.empty()) {
            EXPECT_TRUE(reporter.dialogs.empty());
        } else {
            EXPECT_EQ(reporter.dialogs, std::vector<std::string>{c.lastDialog});
        }
        EXPECT_NE(reporter.lines.find("The log workbook Create User Log.xlsx holds the rows sent"), std::string::npos);
        fs::remove(dir.file("Create User Log.xlsx"));
    }
}

// A row the cloud asks to wait for is sent again once the wait is over; it is not the row's outcome.
TEST_F(BatchCore, RowsTheCloudAsksToWaitForAreSentAgain) {
    ScriptedPort port({answer(200), busy(429, "0"), busy(503, "0"), answer(200), answer(400, "taken")});
    const BatchSummary summary = run(createSheet(3), port);
    EXPECT_EQ(port.requests.size(), 5u);
    EXPECT_EQ(port.requests[1].body, port.requests[3].body);
    EXPECT_EQ(column(log(), "Status"), (std::vector<std::string>{"Success", "Success", "Failed"}));
    EXPECT_EQ(summary.succeeded, 2u);
    ASSERT_EQ(reporter.pauses.size(), 2u);
    EXPECT_EQ(reporter.pauses[0].where, "row 2 of 3");
    EXPECT_EQ(reporter.pauses[0].sheetRow, 3u);
    EXPECT_EQ(reporter.pauses[1].send, 2u);
    // One console line and one error record per pause; the status line says when it goes on.
    EXPECT_EQ(reporter.records.size(), 2u);
    EXPECT_NE(reporter.records[0].find("The cloud asked to wait (429 Too Many Requests to send 1) at row 2 of 3"),
              std::string::npos);
    EXPECT_NE(reporter.lines.find("The cloud asked to wait (503 Service Unavailable to send 2)"), std::string::npos);
    EXPECT_EQ(reporter.progressTexts[2].rfind("Paused: the cloud asked to wait; resuming at ", 0), 0u);
    EXPECT_EQ(reporter.rows.size(), 3u);
}

TEST_F(BatchCore, CloudThatKeepsAskingToWaitFailsTheRowAndTheBatchGoesOn) {
    std::deque<RequestOutcome> answers(10, busy(429, "0"));
    answers.push_back(answer(200));
    ScriptedPort port(answers);
    run(createSheet(2), port);
    EXPECT_EQ(port.requests.size(), 11u);
    EXPECT_EQ(column(log(), "Status"), (std::vector<std::string>{"Failed", "Success"}));
    EXPECT_EQ(log().cell("Message", 0).cellText(), "The cloud kept asking to wait (429 to each of 10 sends); not acted "
                                                   "on. Its last answer: {\"error\":\"slow down\"}");
}

// A close during a pause stops at once: the row waiting and the rest are not sent, and the log says so.
TEST_F(BatchCore, CloseDuringAPauseStopsAtOnceAndWritesTheLog) {
    ScriptedPort port({answer(200), busy(429, "30")});
    reporter.stopInWait = StopCause::WindowClosed;
    const BatchSummary summary = run(createSheet(3), port);
    EXPECT_EQ(port.requests.size(), 2u);
    EXPECT_EQ(summary.ending, Ending::Stopped);
    EXPECT_EQ(summary.notSent, 2u);
    const SheetTable table = log();
    EXPECT_EQ(column(table, "Status"), (std::vector<std::string>{"Success", "Not sent", "Not sent"}));
    EXPECT_EQ(table.cell("Message", 1).cellText(),
              "Not sent: stopped when the window was closed while the cloud asked to wait");
    EXPECT_EQ(table.cell("Message", 2).cellText(), "Not sent: stopped when the window was closed");
    ASSERT_EQ(reporter.rows.size(), 3u);
    EXPECT_EQ(reporter.rows[1].status, "Not sent");

    // Waiting on the very first row, the log is written all the same: a request went out.
    reporter = RecordingReporter();
    reporter.stopInWait = StopCause::Signal;
    ScriptedPort first({busy(429, "30")});
    EXPECT_EQ(run(createSheet(2), first).ending, Ending::Stopped);
    EXPECT_EQ(column(log(), "Status"), (std::vector<std::string>{"Not sent", "Not sent"}));
}

TEST_F(BatchCore, ClosedBeforeTheFirstRowSendsAndWritesNothing) {
    ScriptedPort port({answer(200)});
    reporter.stop = StopCause::WindowClosed; // asked before the first request
    run(createSheet(3), port);
    EXPECT_TRUE(port.requests.empty());
    EXPECT_FALSE(logExists());
    EXPECT_TRUE(reporter.dialogs.empty());
    EXPECT_NE(reporter.lines.find("nothing was sent or written"), std::string::npos) << reporter.lines;
}

TEST_F(BatchCore, UnreachableServiceIsNamedWithItsReason) {
    ScriptedPort port({}, silence());
    run(createSheet(10), port);
    EXPECT_EQ(port.requests.size(), 3u);
    ASSERT_EQ(reporter.records.size(), 1u);
    EXPECT_NE(reporter.records[0].find("The service could not be reached for 3 rows in a row (Could not connect"),
              std::string::npos);
}

// Every row is checked before the first request: a fault anywhere sends nothing and writes no log.
TEST_F(BatchCore, FaultsAnywhereSendNothing) {
    SheetTable late = createSheet(400);
    late.setColumn("Roles", [] {
        std::vector<CellValue> roles(400, text("[]"));
        roles[398] = text("[\"open");
        roles[399] = kEmpty;
        return roles;
    }());
    SheetTable manyFaults = createSheet(30);
    manyFaults.setColumn("DeviceGroups", std::vector<CellValue>(30, text("Lab A")));
    SheetTable deep = createSheet(2);
    deep.setColumn("Roles", {text("[]"), text(std::string(100000, '['))});
    std::vector<std::string> noRolesColumns = kCreateColumns;
    noRolesColumns.erase(noRolesColumns.begin() + 3);
    std::vector<SheetTable::Row> noRolesRows(3, createRow(1));
    for (auto &row : noRolesRows)
        row.erase(row.begin() + 3);

    // A wholly empty row is no table row, but the rows after it keep their place in the sheet.
    SheetTable afterBlank = createSheet(3);
    afterBlank.setColumn("Roles", {text("[]"), kEmpty, text("{")});
    afterBlank.setColumn("DeviceGroups", {text("[]"), kEmpty, text("[]")});
    for (const std::string &name : kCreateColumns)
        if (name != "Roles" && name != "DeviceGroups")
            afterBlank.setColumn(name, {text("x"), kEmpty, text("y")});

    const struct {
        const char *name;
        SheetTable sheet;
        std::vector<std::string> expected;
    } cases[] = {
        {"after a blank row", afterBlank, {"has 1 fault\nSheet row 4, column \"Roles\": the cell text \"{\""}},
        {"bad cells at the end",
         late,
         {"has 2 faults", "\nSheet row 400, column \"Roles\": the cell text \"[\"open\" is not JSON",
          "\nSheet row 401, column \"Roles\": the cell text \"nan\" is not JSON"}},
        {"more than twenty", manyFaults, {"has 30 faults", "Sheet row 21, column \"DeviceGroups\"", "\nand 10 more"}},
        {"nested too deep", deep, {"Sheet row 3, column \"Roles\"", "deeper than 512 levels"}},
        {"missing column, once",
         SheetTable(noRolesColumns, noRolesRows),
         {"has 1 fault\nColumn \"Roles\": the sheet CreateUser has no such column"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reporter = RecordingReporter();
        ScriptedPort port;
        run(c.sheet, port);
        EXPECT_TRUE(port.requests.empty());
        EXPECT_FALSE(logExists());
        EXPECT_EQ(reporter.dialogs, std::vector<std::string>{std::string("failed:") + kGeneralFailure});
        ASSERT_EQ(reporter.records.size(), 1u);
        for (const std::string &part : c.expected)
            EXPECT_NE(reporter.records[0].find(part), std::string::npos) << reporter.records[0];
        EXPECT_EQ(reporter.lines.find("Sheet row 22,"), std::string::npos); // twenty at most
    }
}

#ifndef _WIN32 // POSIX permissions: Windows files have no mode bits to take away, and no FIFOs
// A log that could not replace what is at its place stops the batch before its first request, naming the file and
// why; what is there stays. File access is checked as an ordinary user, so that a run as root meets the same.
TEST_F(BatchCore, LogThatCannotBeReplacedStopsTheBatchBeforeAnyRequest) {
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path locked = dir.file("locked");
    fs::create_directory(locked);
    const struct {
        const char *name;
        std::function<void(const fs::path &log)> prepare;
        fs::path log;
        std::string why;
    } cases[] = {
        {"a folder of that name", [](const fs::path &log) { fs::create_directory(log); },
         dir.file("Create User Log.xlsx"), "a folder of that name is in the way"},
        {"an earlier log made read-only",
         [](const fs::path &log) {
             writeSheet(createSheet(1), log.string(), "CreateUser");
             fs::permissions(log, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         dir.file("Create User Log.xlsx"), "the file there is read-only"},
        {"a folder that takes no new file",
         [&](const fs::path &) {
             fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         },
         locked / "Create User Log.xlsx", "no new file can be made in the folder"},
        {"a pipe of that name", [](const fs::path &log) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); },
         dir.file("Create User Log.xlsx"), "it is not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reporter = RecordingReporter();
        c.prepare(c.log);
        writeSheet(createSheet(2), dir.file("input.xlsx").string(), "CreateUser");
        ScriptedPort port;
        std::optional<SheetTable> table;
        BatchSummary summary;
        {
            FileAccessAsOrdinaryUser ordinary;
            summary = closedBy(
                reporter, runBatch(createUsersBatch(),
                                   {dir.file("input.xlsx").string(), "https://acme.app.tessaron.com/", c.log.string()},
                                   port, reporter, table));
        }
        EXPECT_TRUE(port.requests.empty());
        EXPECT_FALSE(summary.logWritten);
        EXPECT_EQ(summary.ending, Ending::WorkbookFailure);
        EXPECT_EQ(reporter.dialogs, std::vector<std::string>{std::string("failed:") + kGeneralFailure});
        ASSERT_EQ(reporter.records.size(), 1u);
        EXPECT_NE(reporter.records[0].find(c.log.string()), std::string::npos) << reporter.records[0];
        EXPECT_NE(reporter.records[0].find(c.why), std::string::npos) << reporter.records[0];
        EXPECT_NE(reporter.records[0].find("Nothing was sent"), std::string::npos) << reporter.records[0];
        std::error_code ignored;
        fs::permissions(c.log, fs::perms::owner_all, ignored);
        fs::remove_all(c.log, ignored);
    }
    EXPECT_EQ(filesIn(locked), std::vector<std::string>{});
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"input.xlsx", "locked"}));
}
#endif

#ifndef _WIN32 // POSIX permissions: Windows files have no mode bits to take away
// A log that cannot be written at the end, though every row went out: the same columns go to a CSV record beside
// it (an earlier record kept), and the dialog, the console and the error record say where; should that fail too,
// every row is an error record of its own.
TEST_F(BatchCore, LogThatFailsAtTheEndLeavesARecordOfEveryRow) {
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path folder = dir.file("logs");
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all);
    const fs::path logPath = folder / "Create User Log.xlsx";
    writeSheet(createSheet(3), dir.file("input.xlsx").string(), "CreateUser");
    std::ofstream(folder / "Create User Log.csv") << "an earlier record";
    const auto runWith = [&](std::function<void()> meanwhile) {
        // The second row's refused body echoes its password.
        ScriptedPort port({answer(200), answer(400, R"({"error":"pw-2 is too weak"})")});
        port.onSend = [&](std::size_t sent) {
            if (sent == 1)
                meanwhile();
        };
        std::optional<SheetTable> table;
        FileAccessAsOrdinaryUser ordinary;
        return closedBy(reporter,
                        runBatch(createUsersBatch(),
                                 {dir.file("input.xlsx").string(), "https://acme.app.tessaron.com/", logPath.string()},
                                 port, reporter, table));
    };

    // A folder takes the log's place while the batch runs.
    BatchSummary summary = runWith([&] { fs::create_directory(logPath); });
    EXPECT_EQ(summary.ending, Ending::WorkbookFailure);
    EXPECT_FALSE(summary.logWritten);
    const fs::path record = folder / "Create User Log (2).csv";
    EXPECT_EQ(summary.recordPath, record.string());
    EXPECT_EQ(fileBytes(folder / "Create User Log.csv"), "an earlier record");
    const std::string expected =
        "\"Email\",\"FirstName\",\"LastName\",\"Roles\",\"DeviceGroups\",\"Enabled\",\"TempPassword\",\"IsIdpUser\","
        "\"IdpUsername\",\"Password\",\"Status\",\"Message\"\r\n"
        "\"user1@example.com\",\"Ann\",\"Lee\",\"[\"\"Admin\"\"]\",\"[]\",\"True\",\"False\",\"False\",\"\",\"\","
        "\"Success\","
        "\"Success\"\r\n"
        "\"user2@example.com\",\"Ann\",\"Lee\",\"[\"\"Admin\"\"]\",\"[]\",\"True\",\"False\",\"False\",\"\",\"\","
        "\"Failed\","
        "\"{\"\"error\"\":\"\"******** is too weak\"\"}\"\r\n"
        "\"user3@example.com\",\"Ann\",\"Lee\",\"[\"\"Admin\"\"]\",\"[]\",\"True\",\"False\",\"False\",\"\",\"\","
        "\"Success\","
        "\"Success\"\r\n";
    EXPECT_EQ(fileBytes(record), expected);
    const std::string where = "The outcome of every row is in " + record.string() + " instead";
    ASSERT_EQ(reporter.dialogs.size(), 1u);
    EXPECT_EQ(reporter.dialogs[0].rfind(std::string("failed:") + kGeneralFailure + "\n\n" + where, 0), 0u)
        << reporter.dialogs[0];
    ASSERT_FALSE(reporter.records.empty());
    EXPECT_NE(reporter.records.back().find(where), std::string::npos) << reporter.records.back();
    EXPECT_NE(reporter.records.back().find(logPath.string()), std::string::npos) << reporter.records.back();
    EXPECT_NE(reporter.lines.find(where), std::string::npos);

    // The folder takes no file at all by the end: every row goes into an error record, the header first.
    fs::remove(logPath);
    reporter = RecordingReporter();
    summary = runWith([&] {
        // As the folder's owner (root, in a run as root).
        const bool root = geteuid() == 0;
        if (root)
            setfsuid(0), setfsgid(0);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        if (root)
            setfsgid(65534), setfsuid(65534);
    });
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(summary.ending, Ending::WorkbookFailure);
    EXPECT_TRUE(summary.recordPath.empty());
    ASSERT_EQ(reporter.records.size(), 5u) << ::testing::PrintToString(reporter.records);
    EXPECT_EQ(reporter.records[0].rfind("Log row: \"Email\",", 0), 0u) << reporter.records[0];
    EXPECT_EQ(reporter.records[2].rfind("Log row: \"user2@example.com\"", 0), 0u) << reporter.records[2];
    EXPECT_NE(reporter.records[2].find("\"Failed\",\"{\"\"error\"\":\"\"******** is too weak"), std::string::npos);
    EXPECT_NE(reporter.records[4].find("could not be made"), std::string::npos) << reporter.records[4];
    EXPECT_NE(reporter.records[4].find("follows in the error records before this one"), std::string::npos);
    // The journal stays, the one record of the last batch on the disk; those of the batches with a CSV record went.
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{".Create User Log.xlsx.journal", "Create User Log (2).csv",
                                                         "Create User Log.csv"}));
}
#endif

TEST_F(BatchCore, EndingsBeforeAnythingIsSent) {
    ScriptedPort port;
    std::optional<SheetTable> table;
    EXPECT_EQ(closedBy(reporter, runBatch(createUsersBatch(),
                                          {dir.file("missing.xlsx").string(), "https://acme.app.tessaron.com/", {}},
                                          port, reporter, table))
                  .ending,
              Ending::WorkbookFailure);
    SheetTable faulty = createSheet(2);
    faulty.setColumn("Roles", {text("[]"), text("{")});
    EXPECT_EQ(run(faulty, port).ending, Ending::SheetFaults);
    EXPECT_TRUE(port.requests.empty());
}

TEST_F(BatchCore, LogGoesWhereAskedAndTheMessageNamesIt) {
    ScriptedPort port;
    writeSheet(createSheet(1), dir.file("input.xlsx").string(), "CreateUser");
    std::optional<SheetTable> table;
    const std::string logPath = dir.file("nightly.xlsx").string();
    const BatchSummary summary =
        closedBy(reporter, runBatch(createUsersBatch(),
                                    {dir.file("input.xlsx").string(), "https://acme.app.tessaron.com/", logPath}, port,
                                    reporter, table));
    EXPECT_EQ(summary.ending, Ending::Done);
    EXPECT_EQ(readSheet(logPath, "CreateUser").rowCount(), 1u);
    EXPECT_FALSE(logExists());
    EXPECT_EQ(reporter.dialogs, std::vector<std::string>{"success:Operation Successful. Please refer " + logPath +
                                                         " file for the details|1 row succeeded, 0 failed. See the "
                                                         "Status and Message columns."});
}

std::string usersPage(bool truncated, std::size_t users, std::size_t first = 0) {
    nlohmann::json page = {{"truncated", truncated}, {"users", nlohmann::json::array()}};
    for (std::size_t i = 0; i < users; ++i)
        page["users"].push_back({{"username", "u" + std::to_string(first + i)}});
    return page.dump();
}

const char kHandsets[] = "<handsets><handset><manufacturer>Acme</manufacturer><status>Online</status></handset>"
                         "</handsets>";

class ExportCore : public ::testing::Test {
protected:
    TempWorkDir dir;
    RecordingReporter reporter;
    std::string path = dir.file("export.xlsx").string();
};

TEST_F(ExportCore, UsersPagesUntilNotTruncated) {
    ScriptedPort port(
        {answer(200, usersPage(true, 50)), answer(200, usersPage(true, 0)), answer(200, usersPage(false, 3, 50))});
    EXPECT_EQ(closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", port, reporter)).ending,
              Ending::Done);
    ASSERT_EQ(port.requests.size(), 3u);
    ASSERT_EQ(reporter.pages.size(), 3u);
    EXPECT_EQ(reporter.pages[1].skip, 50u);
    EXPECT_EQ(reporter.pages[1].users, 0u);
    EXPECT_EQ(reporter.pages[2].total, 53u);
    EXPECT_FALSE(reporter.pages[2].truncated);
    EXPECT_EQ(port.requests[2].target, "https://acme.app.tessaron.com/api/v1/users/search?_skip=100");
    EXPECT_EQ(readSheet(path, "Users List").rowCount(), 53u);
    EXPECT_EQ(reporter.dialogs, std::vector<std::string>{"success:Operation Successful. Please refer " + path +
                                                         " file for the details|53 rows written."});
    EXPECT_EQ(reporter.progressTexts[1], "Export Users List: 50 users read (page 2)");
}

// Both exports wait when the cloud asks, and give up, writing nothing, when it keeps asking.
TEST_F(ExportCore, ExportsWaitWhenTheCloudAsks) {
    ScriptedPort users({answer(200, usersPage(true, 50)), busy(429, "0"), answer(200, usersPage(false, 3, 50))});
    EXPECT_EQ(closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", users, reporter)).ending,
              Ending::Done);
    EXPECT_EQ(users.requests.size(), 3u);
    EXPECT_EQ(users.requests[1].target, users.requests[2].target);
    EXPECT_EQ(readSheet(path, "Users List").rowCount(), 53u);
    ASSERT_EQ(reporter.pauses.size(), 1u);
    EXPECT_EQ(reporter.pauses[0].where, "page 2");

    fs::remove(path);
    reporter = RecordingReporter();
    ScriptedPort devices({busy(503, "0"), answer(200, kHandsets)});
    EXPECT_EQ(closedBy(reporter, exportDevices(path, "https://acme.tessaron.com/", "tok", devices, reporter)).ending,
              Ending::Done);
    EXPECT_EQ(devices.requests.size(), 2u);
    EXPECT_EQ(reporter.pauses.at(0).where, "the handset list");
    EXPECT_EQ(readSheet(path, "Devices List").rowCount(), 1u);

    fs::remove(path);
    reporter = RecordingReporter();
    ScriptedPort stubborn({}, busy(429, "0"));
    EXPECT_EQ(closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", stubborn, reporter)).ending,
              Ending::Failed);
    EXPECT_EQ(stubborn.requests.size(), 10u);
    EXPECT_NE(reporter.lines.find("The users page at offset 0: The cloud kept asking to wait"), std::string::npos);
    EXPECT_FALSE(fs::exists(path));

    reporter = RecordingReporter();
    reporter.stopInWait = StopCause::Signal;
    ScriptedPort closing({busy(429, "60")});
    EXPECT_EQ(closedBy(reporter, exportDevices(path, "https://acme.tessaron.com/", "tok", closing, reporter)).ending,
              Ending::Stopped);
    EXPECT_EQ(closing.requests.size(), 1u);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ExportCore, UsersFailuresWriteNothing) {
    std::deque<RequestOutcome> forever;
    const struct {
        const char *name;
        std::deque<RequestOutcome> answers;
        RequestOutcome fallback;
        std::size_t requests;
        std::string console;
        Ending ending = Ending::Failed;
    } cases[] = {
        {"no response on page 2",
         {answer(200, usersPage(true, 2))},
         silence(),
         2,
         "got no response",
         Ending::Unreachable},
        {"truncated not a boolean",
         {answer(200, R"({"truncated":"yes","users":[]})")},
         answer(200),
         1,
         "not a boolean"},
        // The page's truncated is written before its users are read.
        {"users not an array",
         {answer(200, R"({"truncated":false,"users":{}})")},
         answer(200),
         1,
         "Trunucated =  False\nThe member \"users\" of the users page is not an array"},
        {"nested too deep", {answer(200, std::string(50000, '['))}, answer(200), 1, "deeper than 512"},
        {"empty pages forever", {}, answer(200, usersPage(true, 0)), 100, "100 pages in a row held no users"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reporter = RecordingReporter();
        ScriptedPort port(c.answers, c.fallback);
        EXPECT_EQ(closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", port, reporter)).ending,
                  c.ending);
        EXPECT_EQ(port.requests.size(), c.requests);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_NE(reporter.lines.find(c.console), std::string::npos) << reporter.lines;
        EXPECT_EQ(reporter.dialogs, std::vector<std::string>{std::string("failed:") + kGeneralFailure});
    }
}

TEST_F(ExportCore, UsersTargetThatCannotBeWrittenFailsBeforeAnyRequest) {
    ScriptedPort port({}, answer(200, usersPage(false, 1)));
    closedBy(reporter,
             exportUsers(dir.file("missing/export.xlsx").string(), "https://acme.app.tessaron.com/", port, reporter));
    EXPECT_TRUE(port.requests.empty());
    EXPECT_NE(reporter.lines.find("folder"), std::string::npos) << reporter.lines;
    EXPECT_EQ(reporter.dialogs, std::vector<std::string>{std::string("failed:") + kGeneralFailure});
}

TEST_F(ExportCore, UsersOfManyPagesAreWrittenInTheOrderReceived) {
    std::deque<RequestOutcome> pages;
    for (std::size_t page = 0; page < 40; ++page)
        pages.push_back(answer(200, usersPage(page + 1 < 40, 50, 50 * page)));
    ScriptedPort port(pages);
    closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", port, reporter));
    ASSERT_EQ(port.requests.size(), 40u);
    const SheetTable sheet = readSheet(path, "Users List");
    ASSERT_EQ(sheet.rowCount(), 2000u);
    for (std::size_t row = 0; row < sheet.rowCount(); ++row)
        ASSERT_EQ(sheet.cell("User Name", row).text(), "u" + std::to_string(row));
}

TEST_F(ExportCore, UsersBeyondOneSheetOrTheMemoryBudgetWriteNothing) {
    // A service that always says more users follow.
    const struct {
        const char *name;
        UsersExportLimits limits;
        std::size_t requests;
        std::string console;
    } cases[] = {
        {"more than one sheet holds",
         {120, std::uint64_t(1) << 30},
         3,
         "The users export stopped after reading 150 users: one sheet holds at most 120 users; nothing was written"},
        {"more than the memory budget", {1048575, std::uint64_t(3) << 20}, 0, "MiB of memory; nothing was written"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reporter = RecordingReporter();
        ScriptedPort port({}, answer(200, usersPage(true, 50)));
        closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", port, reporter, c.limits));
        if (c.requests) {
            EXPECT_EQ(port.requests.size(), c.requests);
        }
        EXPECT_NE(reporter.lines.find("The users export stopped after reading "), std::string::npos);
        EXPECT_NE(reporter.lines.find(c.console), std::string::npos) << reporter.lines;
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(reporter.dialogs, std::vector<std::string>{std::string("failed:") + kGeneralFailure});
    }
    // The defaults: a sheet's rows below its header, and the memory budget of a workbook read.
    EXPECT_EQ(UsersExportLimits{}.maxUsers, 1048575u);
    EXPECT_EQ(UsersExportLimits{}.maxBytes, XlsxReadLimits{}.maxTableBytes);
}

// A page of a few hundred KB whose document would take many times that: counted by what parsing makes, not by its text.
// What the export does not read is never built, so the same bytes in a member it leaves aside cost nothing.
std::string nestedPage(const std::string &member, std::size_t elements) {
    std::string list;
    list.reserve(3 * elements);
    for (std::size_t i = 0; i < elements; ++i)
        list += i ? ",[]" : "[]";
    return R"({"truncated":false,"users":[{"username":"u0",")" + member + R"(":[)" + list + "]}]}";
}

TEST_F(ExportCore, UsersPagesCountWhatTheirDocumentTakes) {
    const UsersExportLimits limits{1048575, std::uint64_t(2) << 20};
    const struct {
        const char *name;
        std::string page;
        bool refused;
    } cases[] = {
        {"a read member of 100,000 empty lists", nestedPage("roles", 100000), true},
        {"an unread member of as many", nestedPage("junk", 100000), false},
        {"a member of the page beside its users",
         R"({"junk":)" + nestedPage("roles", 100000) + "," + nestedPage("x", 0).substr(1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reporter = RecordingReporter();
        ASSERT_LT(c.page.size() * 2, limits.maxBytes);
        ScriptedPort port({answer(200, c.page)});
        const Ending ending =
            closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", port, reporter, limits)).ending;
        EXPECT_EQ(port.requests.size(), 1u);
        if (c.refused) {
            EXPECT_EQ(ending, Ending::Failed);
            EXPECT_NE(reporter.lines.find("The users export stopped after reading 1 user: they would take more than "
                                          "2 MiB of memory; nothing was written"),
                      std::string::npos)
                << reporter.lines;
            EXPECT_FALSE(fs::exists(path));
        } else {
            EXPECT_EQ(ending, Ending::Done) << reporter.lines;
            EXPECT_EQ(readSheet(path, "Users List").cell("User Name", 0).text(), "u0");
        }
    }
}

// A cloud that sends one user a page and always promises more is asked no further than the offset where every
// user would be past what one sheet holds: 3 pages for 120 users at 50 a page.
TEST_F(ExportCore, PagesThatAddFewUsersStopAtTheUsersLimit) {
    const std::string onePerPage = R"({"truncated":true,"users":[{"username":"same"}]})";
    ScriptedPort port({}, answer(200, onePerPage));
    const UsersExportLimits limits{120, std::uint64_t(1) << 30};
    EXPECT_EQ(closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", port, reporter, limits)).ending,
              Ending::Failed);
    ASSERT_EQ(port.requests.size(), 3u);
    EXPECT_EQ(port.requests.back().target, "https://acme.app.tessaron.com/api/v1/users/search?_skip=100");
    EXPECT_NE(reporter.lines.find("The users export stopped after reading 3 users: one sheet holds at most 120 users; "
                                  "nothing was written"),
              std::string::npos)
        << reporter.lines;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(reporter.dialogs, std::vector<std::string>{std::string("failed:") + kGeneralFailure});
}

TEST_F(ExportCore, UsersTokenRefusedWritesThePagesBefore) {
    ScriptedPort port({answer(200, usersPage(true, 2)), answer(401, R"({"error":"bad credentials"})")});
    EXPECT_EQ(closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", port, reporter)).ending,
              Ending::TokenRefused);
    EXPECT_EQ(readSheet(path, "Users List").rowCount(), 2u);
    EXPECT_EQ(reporter.dialogs,
              std::vector<std::string>{"token:Wrong Security Token. Please try with new SecurityToken"});
}

TEST_F(ExportCore, ClosedExportWritesNothing) {
    ScriptedPort port({}, answer(200, usersPage(true, 1)));
    port.onSend = [&](std::size_t sends) { reporter.stop = sends == 2 ? StopCause::Signal : StopCause::None; };
    EXPECT_EQ(closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", port, reporter)).ending,
              Ending::Stopped);
    EXPECT_EQ(port.requests.size(), 2u);
    EXPECT_NE(reporter.lines.find("The export stopped by a signal; nothing was written"), std::string::npos);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(reporter.dialogs.empty());
}

TEST_F(ExportCore, DevicesAnswersThatAreNoListKeepTheEarlierExport) {
    const struct {
        const char *name;
        RequestOutcome outcome;
        std::string console;
    } cases[] = {
        {"server error", answer(500, std::string("<html>Internal error</html>\n") + std::string(400, 'x')),
         "answered with status 500: <html>Internal error</html> xxx"},
        {"forbidden", answer(403, kHandsets), "answered with status 403"},
        {"not found", answer(404, ""), "answered with status 404: ;"},
        {"only white space", answer(200, " \r\n\t "), "The handset list is empty"},
        {"no response", silence(), "got no response (Could not connect to server)"},
    };
    const Ending endings[] = {Ending::Failed, Ending::Failed, Ending::Failed, Ending::Failed, Ending::Unreachable};
    std::size_t index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeSheet(SheetTable({"Status"}, {{text("earlier")}}), path, "Devices List");
        const std::string earlier = fileBytes(path);
        reporter = RecordingReporter();
        ScriptedPort port({c.outcome});
        EXPECT_EQ(closedBy(reporter, exportDevices(path, "https://acme.tessaron.com/", "tok", port, reporter)).ending,
                  endings[index++]);
        EXPECT_NE(reporter.lines.find(c.console), std::string::npos) << reporter.lines;
        EXPECT_EQ(reporter.dialogs, std::vector<std::string>{std::string("failed:") + kGeneralFailure});
        EXPECT_EQ(fileBytes(path), earlier);
    }
}

TEST_F(ExportCore, AnExportReplacesOnlyAnEarlierExportOfItsKind) {
    const SheetTable one({"A"}, {{text("kept")}});
    const struct {
        const char *name;
        std::function<void()> make; // what is at the path before the export
        bool devicesReplace, usersReplace;
        std::string console; // for a refusal
    } cases[] = {
        {"nothing", [] {}, true, true, ""},
        {"an earlier devices export", [&] { writeSheet(one, path, "Devices List"); }, true, false,
         "The workbook " + path + " holds other sheets than \"Users List\""},
        {"an earlier users export", [&] { writeSheet(one, path, "Users List"); }, false, true,
         "The workbook " + path + " holds other sheets than \"Devices List\""},
        {"an input workbook", [&] { writeSheet(one, path, "CreateUser"); }, false, false,
         "The workbook " + path + " holds other sheets than"},
        {"an export with a sheet added",
         [&] {
             writeSheets({{"Devices List", &one}, {"Users List", &one}}, path);
         },
         false, false, "holds other sheets than"},
        {"a text file", [&] { std::ofstream(path) << "notes"; }, false, false,
         "The file " + path + " is not an xlsx workbook and is left as it is"},
        {"a folder", [&] { fs::create_directory(path); }, false, false, "The folder " + path + " is left as it is"},
#ifndef _WIN32 // symbolic links need a privilege on Windows that the test does not have
        {"a link to nothing", [&] { fs::create_symlink(dir.file("gone.xlsx"), path); }, false, false,
         path + " is not a regular file"},
#endif
    };
    for (const auto &c : cases) {
        for (const bool devices : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (devices ? ", devices" : ", users"));
            fs::remove_all(path);
            c.make();
            const std::string before = fs::is_regular_file(path) ? fileBytes(path) : "";
            reporter = RecordingReporter();
            ScriptedPort port({}, answer(200, devices ? kHandsets : usersPage(false, 1)));
            if (devices)
                closedBy(reporter, exportDevices(path, "https://acme.tessaron.com/", "tok", port, reporter));
            else
                closedBy(reporter, exportUsers(path, "https://acme.app.tessaron.com/", port, reporter));
            const bool replace = devices ? c.devicesReplace : c.usersReplace;
            if (replace) {
                EXPECT_EQ(port.requests.size(), 1u);
                EXPECT_EQ(readSheet(path, devices ? "Devices List" : "Users List").rowCount(), 1u);
            } else {
                EXPECT_TRUE(port.requests.empty()); // checked before anything is sent
                EXPECT_NE(reporter.lines.find(c.console), std::string::npos) << reporter.lines;
                EXPECT_NE(reporter.lines.find("choose another file name"), std::string::npos);
                EXPECT_EQ(reporter.dialogs, std::vector<std::string>{std::string("failed:") + kGeneralFailure});
                if (!before.empty()) {
                    EXPECT_EQ(fileBytes(path), before);
                }
            }
        }
    }
    fs::remove_all(path);
}

TEST_F(ExportCore, DevicesListIsWrittenWithItsCount) {
    ScriptedPort port({answer(200, kHandsets)});
    closedBy(reporter, exportDevices(path, "https://acme.tessaron.com/", "tok", port, reporter));
    EXPECT_EQ(port.requests[0].method, "POST");
    EXPECT_FALSE(port.requests[0].token.has_value());
    EXPECT_EQ(readSheet(path, "Devices List").rowCount(), 1u);
    EXPECT_EQ(reporter.dialogs, std::vector<std::string>{"success:Operation Successful. Please refer " + path +
                                                         " file for the details|1 row written."});
    EXPECT_EQ(reporter.progressTexts.front(), "Export Devices List: waiting for the handset list");
}

// Spellings of two users beyond ASCII, in either case and with composed or decomposed letters.
const std::vector<std::string> kJoergSpellings = {"j\xC3\xB6rg@x.de", "J\xC3\x96RG@X.DE", "jo\xCC\x88rg@x.de",
                                                  "JO\xCC\x88RG@x.de"};
const std::vector<std::string> kStrasseSpellings = {"stra\xC3\x9F"
                                                    "e@x.de",
                                                    "STRASSE@x.de", "strasse@X.DE",
                                                    "STRA\xE1\xBA\x9E"
                                                    "E@x.de"};

// A user name as a cloud that ignores the case of letters and how they are composed matches it: ASCII letters made
// small, and the spellings above written out.
std::string caseFolded(std::string name) {
    for (const auto *spellings : {&kJoergSpellings, &kStrasseSpellings})
        if (std::find(spellings->begin(), spellings->end(), name) != spellings->end())
            return spellings->front();
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Several senders at once. The fake port answers by row (its FirstName, "r7", names it) after the row's own delay,
// and records which users and senders are under way together.
struct RowScript {
    std::chrono::milliseconds delay{0};
    RequestOutcome outcome = answer(200);
};

class ConcurrentPort : public RequestPort {
public:
    ConcurrentPort(std::size_t senders, std::function<RowScript(int row)> script)
        : m_senders(senders), m_script(std::move(script)) {}
    RequestSettings settings() override { return {}; }
    // One sender: the batch sends from its own thread.
    RequestOutcome send(const ServiceRequest &request) override { return sendAs(0, request).outcome; }
    std::size_t senders() const override { return m_senders; }
    SentRequest sendAs(std::size_t sender, const ServiceRequest &request) override {
        const std::string user = caseFolded(request.body->at("username"));
        const int row = std::stoi(request.body->at("firstName").get<std::string>().substr(1));
        RowScript script = m_script(row);
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_users.insert(user).second)
                overlaps.push_back(row);
            if (!m_busySenders.insert(sender).second)
                senderShared = true;
            mostUnderWay = std::max(mostUnderWay, m_users.size());
            started.push_back(row);
            ++sends;
            underWayAtStart.push_back(m_users.size());
            first = m_sends[row]++ == 0;
            if (first && firstSend)
                if (const std::optional<RowScript> instead = firstSend(row))
                    script = *instead;
            if (eachSend)
                if (const std::optional<RowScript> instead = eachSend(row))
                    script = *instead;
        }
        if (beforeAnswer)
            beforeAnswer(row, first);
        // The delay, cut short as a real port's request is when the batch gives it up.
        for (const auto until = std::chrono::steady_clock::now() + script.delay;
             std::chrono::steady_clock::now() < until;) {
            if (m_giveUp && m_giveUp()) {
                script.outcome = silence();
                script.outcome.reason = "given up before its answer came";
                ++givenUp;
                break;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(5)));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_users.erase(user);
            m_busySenders.erase(sender);
        }
        return {script.outcome, {"sent r" + std::to_string(row)}};
    }

    void setGiveUp(std::function<bool()> giveUp) override { m_giveUp = std::move(giveUp); }

    // Read once the batch has ended.
    std::vector<int> overlaps; // rows sent while another row of their user was under way
    bool senderShared = false;
    std::size_t mostUnderWay = 0;
    std::vector<int> started; // rows in the order their requests went out
    std::vector<std::size_t> underWayAtStart;
    std::atomic<std::size_t> sends{0}; // read while the batch runs
    // Set before the batch: the answer to a row's first send, where it differs from the script's.
    std::function<std::optional<RowScript>(int row)> firstSend;
    // Set before the batch: the answer to any send, where it differs; called under the port's lock.
    std::function<std::optional<RowScript>(int row)> eachSend;
    // Set before the batch: called before each send's delay, outside the port's lock, e.g. to wait for a state.
    std::function<void(int row, bool firstSend)> beforeAnswer;
    std::atomic<std::size_t> givenUp{0}; // sends given up through the batch's check

private:
    std::map<int, int> m_sends;
    std::size_t m_senders;
    std::function<RowScript(int)> m_script;
    std::mutex m_mutex;
    std::set<std::string> m_users;
    std::set<std::size_t> m_busySenders;
    std::function<bool()> m_giveUp;
};

// Counts every call that comes from another thread than the one that made it.
class OneThreadReporter : public RecordingReporter {
public:
    void console(const std::string &line) override { check(), RecordingReporter::console(line); }
    void errorRecord(const std::exception &error) override { check(), RecordingReporter::errorRecord(error); }
    void setRowSecrets(std::vector<std::string> secrets) override {
        check(), RecordingReporter::setRowSecrets(std::move(secrets));
    }
    void progress(const std::string &text) override { check(), RecordingReporter::progress(text); }
    StopCause stopRequested() override {
        check();
        return stopWhen && stopWhen() ? StopCause::Signal : StopCause::None;
    }
    bool stopUrgent() override {
        check();
        return urgent;
    }
    void rowDone(const RowReport &row) override { check(), RecordingReporter::rowDone(row); }
    void paused(const CloudPause &pause, const std::string &status) override {
        check(), RecordingReporter::paused(pause, status);
    }

    std::atomic<int> otherThreadCalls{0};
    std::function<bool()> stopWhen; // asked on the batch's thread
    bool urgent = false;            // the stop, once there, was asked for again

private:
    void check() {
        if (std::this_thread::get_id() != m_owner)
            ++otherThreadCalls;
    }
    std::thread::id m_owner = std::this_thread::get_id();
};

class ParallelBatch : public ::testing::Test {
protected:
    // `rows` rows, row n naming users(n) and with the FirstName "r<n>".
    BatchSummary run(std::size_t rows, const std::function<std::string(int)> &users, ConcurrentPort &port,
                     OneThreadReporter &reporter, std::chrono::milliseconds answerAfterStop = kAnswerAfterStop) {
        SheetTable sheet = createSheet(rows);
        std::vector<CellValue> emails, names;
        for (std::size_t n = 1; n <= rows; ++n) {
            emails.push_back(text(users(int(n))));
            names.push_back(text("r" + std::to_string(n)));
        }
        sheet.setColumn("Email", emails);
        sheet.setColumn("FirstName", names);
        writeSheet(sheet, dir.file("input.xlsx").string(), "CreateUser");
        std::optional<SheetTable> table;
        return closedBy(reporter, runBatch(createUsersBatch(),
                                           {dir.file("input.xlsx").string(), "https://acme.app.tessaron.com/", {}},
                                           port, reporter, table, answerAfterStop));
    }
    SheetTable log() const { return readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser"); }
    static std::string distinct(int n) { return "user" + std::to_string(n) + "@example.com"; }

    TempWorkDir dir;
};

using namespace std::chrono_literals;

// The log of eight senders is the log of one, cell by cell; the rows of one user never overlap and go in sheet
// order; rows are reported as they finish, with their sheet rows, from the batch's own thread only.
TEST_F(ParallelBatch, LogInSheetOrderAndOneUserAtATime) {
    const auto users = [](int n) {
        // One user under names that differ only in case: the cloud may take them for one.
        return n % 8 == 0   ? std::string("Shared@Example.com")
               : n % 4 == 0 ? std::string("shared@example.com")
               : n % 9 == 0 ? "other@example.com"
                            : distinct(n);
    };
    const auto script = [](int n) {
        return RowScript{std::chrono::milliseconds(n * 7 % 5 * 4),
                         n % 6 == 0 ? answer(400, "{\"error\":\"r" + std::to_string(n) + " refused\"}") : answer(200)};
    };
    std::vector<SheetTable> logs;
    for (const std::size_t senders : {1u, 8u}) {
        SCOPED_TRACE(senders);
        OneThreadReporter reporter;
        ConcurrentPort port(senders, script);
        const BatchSummary summary = run(60, users, port, reporter);
        EXPECT_EQ(summary.succeeded, 50u);
        EXPECT_EQ(summary.failed, 10u);
        EXPECT_EQ(summary.ending, Ending::Done);
        EXPECT_EQ(reporter.otherThreadCalls, 0);
        EXPECT_TRUE(port.overlaps.empty()) << ::testing::PrintToString(port.overlaps);
        EXPECT_FALSE(port.senderShared);
        EXPECT_LE(port.mostUnderWay, senders);
        if (senders > 1) {
            EXPECT_GT(port.mostUnderWay, 1u);
        }
        std::map<std::string, std::vector<int>> startedByUser;
        for (const int row : port.started)
            startedByUser[caseFolded(users(row))].push_back(row);
        for (const auto &[user, rows] : startedByUser)
            EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end())) << user;
        ASSERT_EQ(reporter.rows.size(), 60u);
        std::set<std::size_t> sheetRows;
        for (const RowReport &row : reporter.rows) {
            sheetRows.insert(row.sheetRow);
            const int n = int(row.sheetRow) - 1;
            EXPECT_EQ(row.user, users(n));
            EXPECT_EQ(row.status, n % 6 == 0 ? "Failed" : "Success");
            // The row's own send lines come with its outcome (one sender reports them itself, as it sends).
            if (senders > 1) {
                EXPECT_NE(reporter.lines.find("sent r" + std::to_string(n) + "\nRow " + std::to_string(n) + " of 60: "),
                          std::string::npos)
                    << n;
            }
        }
        EXPECT_EQ(sheetRows.size(), 60u);
        EXPECT_EQ(*sheetRows.begin(), 2u);
        logs.push_back(log());
    }
    const SheetTable &one = logs[0], &eight = logs[1];
    ASSERT_EQ(one.rowCount(), eight.rowCount());
    ASSERT_EQ(one.columnNames(), eight.columnNames());
    for (std::size_t row = 0; row < one.rowCount(); ++row)
        for (const std::string &name : one.columnNames())
            EXPECT_EQ(one.cell(name, row).cellText(), eight.cell(name, row).cellText()) << name << " " << row;
    EXPECT_EQ(eight.cell("Message", 5).cellText(), "{\"error\":\"r6 refused\"}");
}

// The rows of one user wait for each other also when its names differ in letter case beyond ASCII ("JÖRG"), in the
// composition of their letters (NFC or NFD) or by full case folding ("ß" and "SS").
TEST_F(ParallelBatch, OneUserInAnyCaseOrCompositionIsHeld) {
    const auto users = [](int n) {
        const std::size_t turn = std::size_t(n) / 2 % 4;
        return n % 5 == 0 ? distinct(n) : n % 2 == 0 ? kJoergSpellings[turn] : kStrasseSpellings[turn];
    };
    OneThreadReporter reporter;
    ConcurrentPort port(8, [](int) { return RowScript{20ms}; });
    const BatchSummary summary = run(24, users, port, reporter);
    EXPECT_EQ(summary.succeeded, 24u);
    EXPECT_TRUE(port.overlaps.empty()) << ::testing::PrintToString(port.overlaps);
    EXPECT_GT(port.mostUnderWay, 1u); // the other users went ahead meanwhile
    std::map<std::string, std::vector<int>> startedByUser;
    for (const int row : port.started)
        startedByUser[caseFolded(users(row))].push_back(row);
    EXPECT_EQ(startedByUser.size(), 2u + 4u);
    for (const auto &[user, rows] : startedByUser)
        EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end())) << user;
}

// What stops a batch of several senders: no new request starts, those under way finish and keep their outcomes,
// the rest are "Not sent". Three rows without a response count in the order the answers came.
TEST_F(ParallelBatch, StopsLetRequestsUnderWayFinish) {
    const std::string refused = R"({"error":"bad credentials"})";
    const struct {
        const char *name;
        std::function<RowScript(int)> script;
        bool stopWhenFourAreUnderWay;
        std::vector<std::string> statuses; // of the rows sent, in sheet order; the rest are "Not sent"
        std::string notSent;
        Ending ending;
        std::string dialog;
    } cases[] = {
        {"token refused at sheet row 7 while rows 8 to 10 are under way",
         [&](int n) {
             return n < 6 ? RowScript{} : n == 6 ? RowScript{100ms, answer(401, refused)} : RowScript{1000ms};
         },
         false,
         {"Success", "Success", "Success", "Success", "Success", "Failed", "Success", "Success", "Success"},
         "Not sent: the batch stopped at sheet row 7 because the security token was refused",
         Ending::TokenRefused,
         "token:Wrong Security Token. Please try with new SecurityToken"},
        {"third answer in a row without a response is row 4's, though row 3 was sent before it",
         [](int n) {
             return n <= 2 ? RowScript{0ms, silence()} : n == 4 ? RowScript{100ms, silence()} : RowScript{1000ms};
         },
         false,
         {"Failed", "Failed", "Success", "Failed", "Success", "Success"},
         "Not sent: the batch stopped at sheet row 5 because the service could not be reached",
         Ending::Unreachable,
         std::string("failed:") + kGeneralFailure},
        {"stopped by a signal while four requests are under way",
         [](int) { return RowScript{600ms}; },
         true,
         {"Success", "Success", "Success", "Success"},
         "Not sent: stopped by a signal",
         Ending::Stopped,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OneThreadReporter reporter;
        ConcurrentPort port(4, c.script);
        if (c.stopWhenFourAreUnderWay)
            reporter.stopWhen = [&] { return port.sends >= 4; };
        const BatchSummary summary = run(12, distinct, port, reporter);
        EXPECT_EQ(summary.ending, c.ending);
        EXPECT_EQ(port.started.size(), c.statuses.size());
        EXPECT_EQ(summary.notSent, 12 - c.statuses.size());
        EXPECT_EQ(reporter.otherThreadCalls, 0);
        std::vector<std::string> statuses = c.statuses;
        statuses.resize(12, "Not sent");
        const SheetTable table = log();
        EXPECT_EQ(column(table, "Status"), statuses);
        for (std::size_t row = c.statuses.size(); row < 12; ++row)
            EXPECT_EQ(table.cell("Message", row).cellText(), c.notSent);
        EXPECT_EQ(reporter.rows.size(), 12u);
        if (c.dialog.empty()) {
            EXPECT_TRUE(reporter.dialogs.empty());
        } else {
            EXPECT_EQ(reporter.dialogs, std::vector<std::string>{c.dialog});
        }
        fs::remove(dir.file("Create User Log.xlsx"));
    }
}

// After a stop, a request under way gets a grace for its answer: an answer within it keeps its outcome; past it, or at
// once when the stop is asked for again, the request is given up and its row is "Failed" (it may have been acted
// on), never "Not sent". The same with one sender, whose request goes out from the batch's own thread.
TEST_F(ParallelBatch, RequestsUnderWayAfterAStopAreGivenUpAfterTheirGrace) {
    const std::string givenUp = "No answer came within 300 ms after the stop (stopped by a signal); the request was "
                                "given up. The cloud may have acted on it: look the user up before sending this row "
                                "again";
    const std::string urgentlyGivenUp = "No answer came before the stop was asked for again (stopped by a signal); "
                                        "the request was given up. The cloud may have acted on it: look the user up "
                                        "before sending this row again";
    const struct {
        const char *name;
        std::size_t senders;
        bool urgent;
        std::chrono::milliseconds grace;
        std::vector<std::string> statuses; // of the rows sent; the rest are "Not sent"
        std::vector<std::string> messages;
    } cases[] = {
        {"four under way, one answered within the grace",
         4,
         false,
         300ms,
         {"Failed", "Success", "Failed", "Failed"},
         {givenUp, "Success", givenUp, givenUp}},
        {"four under way, stopped again",
         4,
         true,
         60000ms,
         {"Failed", "Failed", "Failed", "Failed"},
         {urgentlyGivenUp, urgentlyGivenUp, urgentlyGivenUp, urgentlyGivenUp}},
        {"one sender", 1, false, 300ms, {"Failed"}, {givenUp}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OneThreadReporter reporter;
        reporter.urgent = c.urgent;
        // Without the stop asked for again, row 2 answers as soon as the stop is seen; every other row would take a
        // minute.
        const bool rowTwoAnswers = !c.urgent && c.senders > 1;
        ConcurrentPort port(c.senders,
                            [&](int n) { return n == 2 && rowTwoAnswers ? RowScript{} : RowScript{60000ms}; });
        std::atomic<bool> stopped{false};
        reporter.stopWhen = [&] {
            if (port.sends >= c.senders)
                stopped = true;
            return stopped.load();
        };
        port.beforeAnswer = [&](int n, bool) {
            if (n == 2 && rowTwoAnswers)
                waitFor([&] { return stopped.load(); });
        };
        const auto begun = std::chrono::steady_clock::now();
        const BatchSummary summary = run(12, distinct, port, reporter, c.grace);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
        EXPECT_EQ(summary.ending, Ending::Stopped);
        EXPECT_EQ(reporter.otherThreadCalls, 0);
        // The rows sent are those whose senders' threads came first, not always rows 1 to 4 on a slow machine: each
        // has the table's outcome of row 2 (the second) or of the others (the first); every other row is "Not sent".
        ASSERT_EQ(port.started.size(), c.statuses.size());
        std::vector<std::string> statuses(12, "Not sent"), messages(12, "Not sent: stopped by a signal");
        for (const int row : port.started) {
            const std::size_t from = row == 2 && rowTwoAnswers ? 1 : 0;
            statuses[row - 1] = c.statuses[from];
            messages[row - 1] = c.messages[from];
        }
        EXPECT_EQ(column(log(), "Status"), statuses);
        EXPECT_EQ(column(log(), "Message"), messages);
        fs::remove(dir.file("Create User Log.xlsx"));
    }
}

// When the cloud asks to wait, the row is sent again after the wait and fewer requests go at once: half as many when
// the cloud acted on nothing, once for the requests already under way, then one more after every 50 calm answers. A
// stop during the waits ends them at once.
TEST_F(ParallelBatch, WaitsTheCloudAsksForCutTheRequestsAtOnce) {
    OneThreadReporter reporter;
    ConcurrentPort port(8, [](int n) { return RowScript{n <= 8 ? 0ms : 20ms}; });
    // The first eight go out together and all are asked to wait, however slowly their threads start: none is
    // answered before all eight are under way.
    port.firstSend = [](int n) { return n <= 8 ? std::optional<RowScript>({0ms, busy(429, "0")}) : std::nullopt; };
    port.beforeAnswer = [&](int n, bool firstSend) {
        if (firstSend && n <= 8)
            waitFor([&] { return port.sends >= 8; });
    };
    const BatchSummary summary = run(250, distinct, port, reporter);
    EXPECT_EQ(summary.succeeded, 250u);
    EXPECT_EQ(port.started.size(), 258u);
    EXPECT_EQ(reporter.otherThreadCalls, 0);
    ASSERT_EQ(reporter.pauses.size(), 8u);
    for (const CloudPause &pause : reporter.pauses)
        EXPECT_EQ(pause.where, "row " + std::to_string(pause.sheetRow - 1) + " of 250");
    EXPECT_EQ(reporter.records.size(), 8u); // one error record per pause
    const std::string cut = "The cloud asked to wait: at most 4 requests at once from now on";
    ASSERT_NE(reporter.lines.find(cut), std::string::npos) << reporter.lines;
    EXPECT_EQ(reporter.lines.find(cut, reporter.lines.find(cut) + 1), std::string::npos) << "cut twice";
    std::size_t early = 0, late = 0;
    for (std::size_t i = 0; i < port.started.size(); ++i) {
        const int row = port.started[i];
        if (row > 8 && row <= 40)
            early = std::max(early, port.underWayAtStart[i]);
        if (row > 200)
            late = std::max(late, port.underWayAtStart[i]);
    }
    EXPECT_LE(early, 4u);
    EXPECT_GT(late, 4u);

    // Asked to wait 30 s, and stopped meanwhile: the waiting rows and the rest are not sent, at once.
    OneThreadReporter stopping;
    ConcurrentPort patient(4, [](int) { return RowScript{}; });
    patient.firstSend = [](int n) { return n <= 2 ? std::optional<RowScript>({0ms, busy(429, "30")}) : std::nullopt; };
    stopping.stopWhen = [&] { return patient.sends >= 2; }; // both wait now
    const auto begun = std::chrono::steady_clock::now();
    const BatchSummary stopped = run(2, distinct, patient, stopping);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    EXPECT_EQ(stopped.ending, Ending::Stopped);
    EXPECT_EQ(column(log(), "Message"), std::vector<std::string>(2, "Not sent: stopped by a signal while the cloud "
                                                                    "asked to wait"));
    EXPECT_EQ(stopping.otherThreadCalls, 0);
}

// A cloud that acted on eight requests at once until it asked to wait is sent nearly as many from then on, not
// half as many: halving each time the number grows past a rate limit would leave the cloud idle half the time.
TEST_F(ParallelBatch, CutFallsToWhatTheCloudWasActingOn) {
    OneThreadReporter reporter;
    ConcurrentPort port(8, [](int) { return RowScript{100ms}; });
    // Past a second of steady answers, one request is asked to wait.
    port.firstSend = [](int n) { return n == 120 ? std::optional<RowScript>({100ms, busy(429, "0")}) : std::nullopt; };
    const BatchSummary summary = run(140, distinct, port, reporter);
    EXPECT_EQ(summary.succeeded, 140u);
    const std::size_t cut = reporter.lines.find("The cloud asked to wait: at most ");
    ASSERT_NE(cut, std::string::npos) << reporter.lines;
    const int limit = std::stoi(reporter.lines.substr(cut + 33));
    EXPECT_GT(limit, 4) << "halved";
    EXPECT_LT(limit, 8) << "not cut";
}

// A cloud that acts on at most 20 requests in any second, each taking 100 ms: the number at once settles where the
// cloud's pace is (two), within the first second and without falling below it, and every row ends "Success".
TEST_F(ParallelBatch, SettlesAtTheRateTheCloudTakes) {
    OneThreadReporter reporter;
    ConcurrentPort port(8, [](int) { return RowScript{100ms}; });
    std::deque<std::chrono::steady_clock::time_point> acted;
    port.eachSend = [&acted](int) -> std::optional<RowScript> {
        const auto now = std::chrono::steady_clock::now();
        while (!acted.empty() && now - acted.front() >= 1s)
            acted.pop_front();
        if (acted.size() >= 20)
            return RowScript{100ms, busy(429, "1")};
        acted.push_back(now);
        return std::nullopt;
    };
    const BatchSummary summary = run(120, distinct, port, reporter);
    EXPECT_EQ(summary.succeeded, 120u);
    std::vector<int> limits;
    const std::string cut = "The cloud asked to wait: at most ";
    for (std::size_t at = reporter.lines.find(cut); at != std::string::npos; at = reporter.lines.find(cut, at + 1))
        limits.push_back(std::stoi(reporter.lines.substr(at + cut.size())));
    ASSERT_FALSE(limits.empty());
    EXPECT_EQ(*std::min_element(limits.begin(), limits.end()), 2) << ::testing::PrintToString(limits);
    EXPECT_EQ(limits.back(), 2) << ::testing::PrintToString(limits);
    // The refusals of the first second cut further at once, rather than a second later: about 20 sends refused in
    // all, against some 45 when the number stays at 4 for that second.
    EXPECT_LE(port.sends.load(), 155u);
}

// While a row waits as the cloud asked, its place goes to the next rows; it is sent again when the wait is over.
TEST_F(ParallelBatch, ARowAskedToWaitLeavesItsPlaceToOthers) {
    OneThreadReporter reporter;
    ConcurrentPort port(2, [](int) { return RowScript{50ms}; });
    port.firstSend = [](int n) { return n == 1 ? std::optional<RowScript>({0ms, busy(429, "1")}) : std::nullopt; };
    const BatchSummary summary = run(40, distinct, port, reporter);
    EXPECT_EQ(summary.succeeded, 40u);
    ASSERT_NE(reporter.lines.find("at most 1 requests at once"), std::string::npos) << reporter.lines;
    // Between the row's two sends, others went out one after another in its second of waiting.
    const auto first = std::find(port.started.begin(), port.started.end(), 1);
    const auto again = std::find(first + 1, port.started.end(), 1);
    ASSERT_NE(again, port.started.end());
    EXPECT_GE(again - first - 1, 8);
    EXPECT_LE(port.mostUnderWay, 2u);
}

} // namespace

// The preview reads the sheet and the cloud's users and writes only its own workbook.
class PreviewCore : public ::testing::Test {
protected:
    PreviewSummary preview(const SheetTable &sheet, ScriptedPort &port, const std::string &logPath = {}) {
        writeSheet(sheet, dir.file("input.xlsx").string(), "CreateUser");
        return closedBy(reporter,
                        previewOperation(createUsersBatch(),
                                         {dir.file("input.xlsx").string(), "https://acme.app.tessaron.com/", logPath},
                                         port, reporter));
    }
    static void expectOnlyGets(const ScriptedPort &port) {
        for (const ServiceRequest &request : port.requests)
            EXPECT_EQ(request.method, "GET") << request.target;
    }

    TempWorkDir dir;
    RecordingReporter reporter;
    const fs::path workbook = dir.file("Create User Preview.xlsx");
};

TEST_F(PreviewCore, CountsAndWorkbookBesideTheLogFromGetsOnly) {
    // user2 is on the first page, user3 on the second.
    std::string firstPage = usersPage(true, 49, 100);
    {
        nlohmann::json page = nlohmann::json::parse(firstPage);
        page["users"].push_back({{"username", "user2@example.com"}, {"firstName", "Ann"}});
        firstPage = page.dump();
    }
    ScriptedPort port({answer(200, firstPage), answer(200, R"({"truncated":false,"users":[{"username":"user3@)"
                                                           R"(example.com"}]})")});
    fs::create_directory(dir.file("logs"));
    const PreviewSummary summary = preview(createSheet(4), port, dir.file("logs/run.xlsx").string());

    EXPECT_EQ(summary.ending, Ending::Done);
    ASSERT_EQ(port.requests.size(), 2u);
    expectOnlyGets(port);
    EXPECT_EQ(port.requests[1].target, "https://acme.app.tessaron.com/api/v1/users/search?_skip=50");
    EXPECT_EQ(reporter.progressTexts[1], "Preview: reading the cloud's users: 50 so far");

    const std::string path = (dir.file("logs") / "Create User Preview.xlsx").string();
    EXPECT_EQ(summary.path, path);
    ASSERT_TRUE(summary.written);
    EXPECT_FALSE(fs::exists(workbook));
    EXPECT_EQ(column(readSheet(path, "Preview"), "Action"),
              (std::vector<std::string>{"create", "exists already", "exists already", "create"}));
    ASSERT_TRUE(summary.preview);
    EXPECT_EQ(summary.preview->counts.create, 2u);
    EXPECT_EQ(summary.preview->cloudUsers, 51u);
    EXPECT_EQ(reporter.dialogs, std::vector<std::string>{"success:Operation Successful. Please refer " + path +
                                                         " file for the details|2 to create, 2 exist already"});
    EXPECT_NE(reporter.lines.find("Preview: 2 to create, 2 exist already"), std::string::npos) << reporter.lines;
    EXPECT_FALSE(fs::exists(dir.file("Create User Log.xlsx")));

    // Without a log path the workbook goes to the working folder; thousands are grouped in the progress.
    reporter = RecordingReporter();
    std::deque<RequestOutcome> pages;
    for (std::size_t page = 0; page < 25; ++page)
        pages.push_back(answer(200, usersPage(page + 1 < 25, 50, 50 * page)));
    ScriptedPort many(pages);
    EXPECT_EQ(preview(createSheet(1), many).path, "Create User Preview.xlsx");
    EXPECT_TRUE(fs::exists(workbook));
    EXPECT_EQ(reporter.progressTexts[24], "Preview: reading the cloud's users: 1,200 so far");
}

// The preview keeps what it compares of every user, and builds nothing else of a page: a compared member of a
// hundred thousand empty lists takes more than the budget, the same bytes in a member it does not compare cost
// nothing; and it stops at the users limit as the export does.
TEST_F(PreviewCore, PagesCountWhatTheirDocumentTakesAndStopAtTheUsersLimit) {
    const UsersExportLimits limits{120, std::uint64_t(2) << 20};
    const auto run = [&](ScriptedPort &port) {
        reporter = RecordingReporter();
        writeSheet(createSheet(1), dir.file("input.xlsx").string(), "CreateUser");
        return closedBy(reporter,
                        previewOperation(createUsersBatch(),
                                         {dir.file("input.xlsx").string(), "https://acme.app.tessaron.com/", {}}, port,
                                         reporter, limits));
    };
    ScriptedPort roles({answer(200, nestedPage("roles", 100000))});
    EXPECT_FALSE(run(roles).written);
    EXPECT_NE(reporter.lines.find("The preview stopped after reading 1 user: they would take more than 2 MiB of "
                                  "memory; nothing was written"),
              std::string::npos)
        << reporter.lines;

    ScriptedPort junk({answer(200, nestedPage("junk", 100000))});
    const PreviewSummary read = run(junk);
    EXPECT_TRUE(read.written) << reporter.lines;
    ASSERT_TRUE(read.preview);
    EXPECT_EQ(read.preview->cloudUsers, 1u);

    ScriptedPort onePerPage({}, answer(200, R"({"truncated":true,"users":[{"username":"same"}]})"));
    EXPECT_FALSE(run(onePerPage).written);
    EXPECT_EQ(onePerPage.requests.size(), 3u);
    EXPECT_NE(reporter.lines.find("The preview stopped after reading 3 users: one sheet holds at most 120 users"),
              std::string::npos)
        << reporter.lines;
}

TEST_F(PreviewCore, EndingsThatWriteNothing) {
    SheetTable faulty = createSheet(2);
    faulty.setColumn("Roles", {text("[]"), text("{")});
    const struct {
        const char *name;
        SheetTable sheet;
        std::deque<RequestOutcome> answers;
        RequestOutcome fallback;
        std::size_t stopAtSend; // 0: never
        Ending ending;
        std::size_t requests;
        std::string console;
        std::vector<std::string> dialogs;
    } cases[] = {
        {"sheet faults",
         faulty,
         {},
         answer(200, usersPage(false, 1)),
         0,
         Ending::SheetFaults,
         0,
         "Nothing was sent: the sheet CreateUser has 1 fault",
         {std::string("failed:") + kGeneralFailure}},
        {"token refused on page 2",
         createSheet(2),
         {answer(200, usersPage(true, 50)), answer(401, R"({"error":"bad credentials"})")},
         answer(200, usersPage(false, 1)),
         0,
         Ending::TokenRefused,
         2,
         "The preview stopped because the token check refused the security token; nothing was written",
         {"token:Wrong Security Token. Please try with new SecurityToken"}},
        {"stopped while reading",
         createSheet(2),
         {},
         answer(200, usersPage(true, 50)),
         2,
         Ending::Stopped,
         2,
         "The preview stopped by a signal; nothing was written",
         {}},
        {"no response",
         createSheet(2),
         {answer(200, usersPage(true, 50))},
         silence(),
         0,
         Ending::Unreachable,
         2,
         "got no response",
         {std::string("failed:") + kGeneralFailure}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reporter = RecordingReporter();
        ScriptedPort port(c.answers, c.fallback);
        port.onSend = [&](std::size_t sends) {
            if (c.stopAtSend && sends == c.stopAtSend)
                reporter.stop = StopCause::Signal;
        };
        const PreviewSummary summary = preview(c.sheet, port);
        EXPECT_EQ(summary.ending, c.ending);
        EXPECT_FALSE(summary.written);
        EXPECT_EQ(port.requests.size(), c.requests);
        expectOnlyGets(port);
        EXPECT_FALSE(fs::exists(workbook));
        EXPECT_NE(reporter.lines.find(c.console), std::string::npos) << reporter.lines;
        EXPECT_EQ(reporter.dialogs, c.dialogs);
    }
}

namespace {

// A cloud of users in memory behind the port: the user search in pages of 50, creates, updates and deletes as the
// service does them. `meanwhile` runs once, before the first change this batch sends: someone else at work.
class ModelCloudPort : public RequestPort {
public:
    RequestSettings settings() override { return {}; }
    RequestOutcome send(const ServiceRequest &request) override {
        const std::string &target = request.target;
        if (request.method == "GET") {
            const std::size_t skip = std::stoul(target.substr(target.find("_skip=") + 6));
            nlohmann::json page = {{"truncated", users.size() > skip + 50}, {"users", nlohmann::json::array()}};
            std::size_t at = 0;
            for (const auto &[name, user] : users)
                if (at++ >= skip && at <= skip + 50)
                    page["users"].push_back(user);
            return answer(200, page.dump());
        }
        if (meanwhile) {
            const std::function<void()> once = std::move(meanwhile);
            meanwhile = nullptr;
            once();
        }
        changes.push_back(request.method + " " + target);
        if (request.method == "DELETE") {
            std::string name = target.substr(target.find("username=") + 9);
            if (const std::size_t at = name.find("%40"); at != std::string::npos)
                name.replace(at, 3, "@");
            return users.erase(name) ? answer(200) : answer(404, R"({"error":"User not found"})");
        }
        const nlohmann::ordered_json &body = *request.body;
        const std::string name = body.at("username").get<std::string>();
        const bool exists = users.count(name) != 0;
        if (request.method == "POST" && exists)
            return answer(400, R"({"error":"User already exists: )" + name + "\"}");
        if (request.method == "PATCH" && !exists)
            return answer(404, R"({"error":"User not found"})");
        nlohmann::json &user = users[name];
        user["username"] = name;
        for (const char *member : {"firstName", "lastName", "email", "idpUsername"})
            if (body.contains(member))
                user[member] = body.at(member);
        for (const char *member : {"enabled", "isIdpUser"})
            if (body.contains(member))
                user[member] = body.at(member) == "True";
        for (const char *member : {"roles", "deviceGroups"})
            if (body.contains(member))
                user[member] = nlohmann::json::parse(body.at(member).dump());
        return answer(200);
    }

    std::map<std::string, nlohmann::json> users;
    std::function<void()> meanwhile;
    std::vector<std::string> changes;
};

nlohmann::json cloudUser(const std::string &name, const std::string &firstName) {
    return {{"username", name}, {"firstName", firstName}, {"lastName", "Lee"},
            {"email", name},    {"roles", {"USER"}},      {"deviceGroups", {"Lab"}},
            {"enabled", true},  {"isIdpUser", false},     {"idpUsername", ""}};
}

SheetTable updateSheet(const std::vector<std::string> &names, const std::string &firstName) {
    std::vector<SheetTable::Row> rows;
    for (const std::string &name : names)
        rows.push_back(
            {text(name), text(firstName), text("Lee"), boolean(true), boolean(false), boolean(false), text("New!pw1")});
    return SheetTable({"Email", "FirstName", "LastName", "Enabled", "TempPassword", "IsIdpUser", "Password"}, rows);
}

SheetTable deleteSheet(const std::vector<std::string> &names) {
    std::vector<SheetTable::Row> rows;
    for (const std::string &name : names)
        rows.push_back({text(name)});
    return SheetTable({"UserID"}, rows);
}

class UndoCore : public ::testing::Test {
protected:
    // The batch as started from a preview: the users read first, the log with its Undo sheet.
    BatchSummary run(const BatchParameters &batch, const SheetTable &sheet, RequestPort &port, bool undo = true) {
        writeSheet(sheet, dir.file("input.xlsx").string(), batch.inputSheet);
        BatchFiles files{dir.file("input.xlsx").string(), "https://acme.app.tessaron.com/", {}};
        files.undo = undo;
        std::optional<SheetTable> table;
        return closedBy(reporter, runBatch(batch, files, port, reporter, table));
    }
    // The log's Undo sheet as the opposite operation reads it, the password placeholders filled in.
    void feedBack(const BatchParameters &batch, const BatchParameters &back, RequestPort &port) {
        SheetTable undo = readSheet(batch.logFile, kUndoSheet);
        if (undo.hasColumn("Password")) {
            std::vector<CellValue> passwords;
            for (std::size_t row = 0; row < undo.rowCount(); ++row)
                passwords.push_back(text("Chosen!pw" + std::to_string(row)));
            undo.setColumn("Password", passwords);
        }
        writeSheet(undo, dir.file("undo.xlsx").string(), back.inputSheet);
        std::optional<SheetTable> table;
        closedBy(reporter,
                 runBatch(back, {dir.file("undo.xlsx").string(), "https://acme.app.tessaron.com/", "undo log.xlsx"},
                          port, reporter, table));
    }

    TempWorkDir dir;
    RecordingReporter reporter;
};

// When a row's request goes out, the journal already holds it as sent and every earlier row with its outcome, the
// Message masked as in the log; once the log is written the journal is gone.
TEST_F(BatchCore, JournalHoldsEachRowBeforeItsRequestAndGoesWithTheLog) {
    ScriptedPort port({answer(200), answer(400, R"({"error":"pw-2 is too weak"})"), answer(200)});
    const std::string journal = journalPath(dir.file("Create User Log.xlsx").string());
    std::vector<std::vector<PendingJournal::RowState>> seen;
    port.onSend = [&](std::size_t sent) {
        const PendingJournal pending = readJournal(journal);
        seen.push_back(pending.states);
        EXPECT_EQ(pending.identity.operation, "Create Users");
        EXPECT_EQ(pending.identity.rows, 3u);
        if (sent == 3) {
            EXPECT_EQ(pending.statuses[1], "Failed");
            EXPECT_EQ(pending.messages[1], R"({"error":"******** is too weak"})");
        }
    };
    const BatchSummary summary = run(createSheet(3), port);
    EXPECT_EQ(summary.ending, Ending::Done);
    using State = PendingJournal::RowState;
    const std::vector<std::vector<State>> expected = {{State::Sent, State::NotSent, State::NotSent},
                                                      {State::Settled, State::Sent, State::NotSent},
                                                      {State::Settled, State::Settled, State::Sent}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(logExists());
    EXPECT_FALSE(fs::exists(journal));

    // Stopped before the first request: no journal either.
    reporter = RecordingReporter();
    reporter.stop = StopCause::Signal;
    ScriptedPort idle;
    EXPECT_EQ(run(createSheet(2), idle).ending, Ending::Stopped);
    EXPECT_TRUE(idle.requests.empty());
    EXPECT_FALSE(fs::exists(journal));
}

// A journal that cannot be made (something in its place) stops the batch before anything is sent.
TEST_F(BatchCore, JournalThatCannotBeMadeSendsNothing) {
    const fs::path journal = journalPath(dir.file("Create User Log.xlsx").string());
    const struct {
        const char *name;
        std::function<void()> make;
    } cases[] = {
        {"a folder", [&] { fs::create_directory(journal); }},
#ifndef _WIN32 // symbolic links need a privilege on Windows that the test does not have
        {"a link to nowhere", [&] { fs::create_symlink(dir.file("nowhere"), journal); }},
#endif
        {"an earlier journal", [&] { std::ofstream(journal) << "anything"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(journal);
        c.make();
        reporter = RecordingReporter();
        ScriptedPort port;
        EXPECT_EQ(run(createSheet(2), port).ending, Ending::WorkbookFailure);
        EXPECT_TRUE(port.requests.empty());
        EXPECT_FALSE(logExists());
        EXPECT_FALSE(fs::exists(dir.file("nowhere")));
        EXPECT_NE(reporter.lines.find("Nothing was sent: the journal .Create User Log.xlsx.journal"), std::string::npos)
            << reporter.lines;
        EXPECT_NE(reporter.lines.find("tessaron recover"), std::string::npos) << reporter.lines;
    }
}

} // namespace

// Between the preview and the run, and between the read and the send, others change the cloud: the Undo sheet of
// the log undoes only what this batch did, and fed back it leaves their work alone.
TEST_F(UndoCore, UndoesOnlyTheRowsThatSucceeded) {
    ModelCloudPort cloud;
    cloud.users["kept@example.com"] = cloudUser("kept@example.com", "Kept");
    // Someone else creates b@ after the users were read: its row fails with "exists already".
    cloud.meanwhile = [&] { cloud.users["b@example.com"] = cloudUser("b@example.com", "Theirs"); };
    SheetTable create(kCreateColumns, {createRow(1), createRow(2), createRow(3)});
    create.setColumn("Email", {text("a@example.com"), text("b@example.com"), text("c@example.com")});
    const BatchSummary created = run(createUsersBatch(), create, cloud);
    EXPECT_EQ(created.succeeded, 2u);
    ASSERT_EQ(created.failed, 1u);
    EXPECT_EQ(column(readSheet("Create User Log.xlsx", "CreateUser"), "Status"),
              (std::vector<std::string>{"Success", "Failed", "Success"}));
    EXPECT_EQ(column(readSheet("Create User Log.xlsx", kUndoSheet), "UserID"),
              (std::vector<std::string>{"a@example.com", "c@example.com"}));
    feedBack(createUsersBatch(), deleteUsersBatch(), cloud);
    EXPECT_EQ(cloud.users.count("a@example.com") + cloud.users.count("c@example.com"), 0u);
    EXPECT_EQ(cloud.users.at("b@example.com")["firstName"], "Theirs");

    // An update made by someone else after the preview is what the Undo sets back, not the preview's value; a row
    // whose user was deleted meanwhile failed and is not on it.
    ModelCloudPort updates;
    for (const char *name : {"u1@example.com", "u2@example.com", "u3@example.com"})
        updates.users[name] = cloudUser(name, "Old");
    writeSheet(updateSheet({"u1@example.com", "u2@example.com", "u3@example.com"}, "New"),
               dir.file("input.xlsx").string(), "UpdateUser");
    const PreviewSummary seen =
        closedBy(reporter, previewOperation(updateUsersBatch(),
                                            {dir.file("input.xlsx").string(), "https://acme.app.tessaron.com/", {}},
                                            updates, reporter));
    ASSERT_TRUE(seen.written);
    EXPECT_EQ(column(readSheet(seen.path, kUndoIfAllSucceed), "FirstName"),
              (std::vector<std::string>{"Old", "Old", "Old"}));
    updates.users["u2@example.com"]["firstName"] = "Theirs";
    updates.meanwhile = [&] { updates.users.erase("u3@example.com"); };
    const BatchSummary updated =
        run(updateUsersBatch(), updateSheet({"u1@example.com", "u2@example.com", "u3@example.com"}, "New"), updates);
    EXPECT_EQ(updated.succeeded, 2u);
    const SheetTable updateUndo = readSheet("Update User Log.xlsx", kUndoSheet);
    EXPECT_EQ(column(updateUndo, "Email"), (std::vector<std::string>{"u1@example.com", "u2@example.com"}));
    EXPECT_EQ(column(updateUndo, "FirstName"), (std::vector<std::string>{"Old", "Theirs"}));
    feedBack(updateUsersBatch(), updateUsersBatch(), updates);
    EXPECT_EQ(updates.users.at("u1@example.com")["firstName"], "Old");
    EXPECT_EQ(updates.users.at("u2@example.com")["firstName"], "Theirs");
    EXPECT_EQ(updates.users.count("u3@example.com"), 0u);

    // A delete that someone else did first fails here and is not created again by the Undo.
    ModelCloudPort deletes;
    for (const char *name : {"d1@example.com", "d2@example.com"})
        deletes.users[name] = cloudUser(name, "Gone");
    deletes.meanwhile = [&] { deletes.users.erase("d2@example.com"); };
    EXPECT_EQ(run(deleteUsersBatch(), deleteSheet({"d1@example.com", "d2@example.com"}), deletes).succeeded, 1u);
    EXPECT_EQ(column(readSheet("Delete User Log.xlsx", kUndoSheet), "Email"),
              std::vector<std::string>{"d1@example.com"});
    feedBack(deleteUsersBatch(), createUsersBatch(), deletes);
    EXPECT_EQ(deletes.users.count("d1@example.com"), 1u);
    EXPECT_EQ(deletes.users.count("d2@example.com"), 0u);
}

// The log keeps its one sheet as before, first and unchanged; the Undo sheet follows. Stopped or refused while the
// users are read, the batch sends nothing and writes nothing.
TEST_F(UndoCore, LogSheetStaysAsItWasAndReadingEndingsSendNothing) {
    ModelCloudPort cloud;
    const SheetTable sheet = createSheet(3);
    run(createUsersBatch(), sheet, cloud, false);
    const SheetTable plain = readSheet("Create User Log.xlsx", "CreateUser");
    ModelCloudPort again;
    run(createUsersBatch(), sheet, again);
    EXPECT_EQ(readSheet("Create User Log.xlsx", "CreateUser").rows(), plain.rows());
    EXPECT_EQ(readSheet("Create User Log.xlsx", kUndoSheet).rowCount(), 3u);
    try {
        readSheet("Create User Log.xlsx", "Other");
        ADD_FAILURE() << "no such sheet";
    } catch (const WorkbookError &error) {
        EXPECT_EQ(std::string(error.what()),
                  "Sheet 'Other' not found in 'Create User Log.xlsx'; its sheets are: 'CreateUser', 'Undo'");
    }
    EXPECT_NE(
        reporter.lines.find("The sheet Undo of Create User Log.xlsx undoes the 3 rows of the rows that succeeded"),
        std::string::npos)
        << reporter.lines;

    fs::remove("Create User Log.xlsx");
    ScriptedPort refused({answer(401, R"({"error":"Invalid refresh token"})")});
    EXPECT_EQ(run(createUsersBatch(), sheet, refused).ending, Ending::TokenRefused);
    EXPECT_EQ(refused.requests.size(), 1u);
    ModelCloudPort stopped;
    reporter.stop = StopCause::Signal;
    EXPECT_EQ(run(createUsersBatch(), sheet, stopped).ending, Ending::Stopped);
    EXPECT_TRUE(stopped.changes.empty());
    EXPECT_FALSE(fs::exists("Create User Log.xlsx"));
}

namespace {

// Sending again the rows of an earlier log that did not succeed.
class RetryCore : public BatchCore {
protected:
    BatchSummary retry(ScriptedPort &port, const std::string &input = "input.xlsx",
                       const BatchParameters &parameters = createUsersBatch(),
                       const std::string &logPath = "Create User Log.xlsx") {
        std::optional<SheetTable> table;
        return closedBy(reporter, retryBatch(parameters, {logPath, input, "https://acme.app.tessaron.com/"}, port,
                                             reporter, table));
    }
};

// A log as a batch of createSheet(statuses.size()) would write it, without sending anything.
void writeLog(const std::vector<std::string> &statuses, const std::string &path = "Create User Log.xlsx") {
    SheetTable log = createSheet(statuses.size());
    std::vector<std::string> messages;
    for (const std::string &status : statuses)
        messages.push_back(status == "Success" ? "Success" : "earlier: " + status);
    makeLogTable(log, statuses, messages);
    writeSheet(log, path, "CreateUser", logWorkbookOptions());
}

std::vector<std::string> sentUsers(const ScriptedPort &port) {
    std::vector<std::string> users;
    for (const ServiceRequest &request : port.requests)
        users.push_back(request.body ? request.body->at("username").get<std::string>() : request.target);
    return users;
}

TEST_F(RetryCore, SendsOnlyTheRowsThatDidNotSucceedAndMergesTheirOutcomes) {
    // An earlier batch: a success, a refusal, the token refused, and a row never sent.
    ScriptedPort first({answer(200), answer(400, "exists"), answer(401, R"({"error":"Invalid refresh token"})")});
    run(createSheet(4), first);
    const SheetTable before = log();
    ASSERT_EQ(column(before, "Status"), (std::vector<std::string>{"Success", "Failed", "Failed", kNotSent}));

    ScriptedPort again({answer(200), answer(500, "oops"), answer(200)});
    reporter = RecordingReporter();
    const BatchSummary summary = retry(again);
    EXPECT_EQ(summary.ending, Ending::Done);
    EXPECT_TRUE(summary.logWritten);
    EXPECT_EQ(summary.succeeded, 2u);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(sentUsers(again),
              (std::vector<std::string>{"user2@example.com", "user3@example.com", "user4@example.com"}));
    // The passwords come from the input workbook: the log has none, and "nan" must never go out in their place.
    EXPECT_EQ(again.requests[0].body->at("password"), "pw-2");
    EXPECT_EQ(again.requests[2].body->at("password"), "pw-4");
    EXPECT_EQ(again.requests[1].secrets, std::vector<std::string>{"pw-3"});
    const SheetTable merged = log();
    EXPECT_EQ(merged.columnNames(), before.columnNames());
    EXPECT_EQ(column(merged, "Status"), (std::vector<std::string>{"Success", "Success", "Failed", "Success"}));
    EXPECT_EQ(column(merged, "Message"), (std::vector<std::string>{"Success", "Success", "oops", "Success"}));
    EXPECT_EQ(column(merged, "Password"), std::vector<std::string>(4, "nan"));
    EXPECT_EQ(merged.rows()[0], before.rows()[0]);
    // Rows as the log has them: the sheet row of the log, and the count of the rows sent again.
    ASSERT_EQ(reporter.rows.size(), 3u);
    EXPECT_EQ(reporter.rows[0].sheetRow, 3u);
    EXPECT_EQ(reporter.rows[0].rowCount, 3u);
    EXPECT_NE(reporter.lines.find("Sending again 3 rows of the 4 rows of Create User Log.xlsx"), std::string::npos);

    // Again: only the row that failed this time.
    ScriptedPort third;
    retry(third);
    EXPECT_EQ(sentUsers(third), std::vector<std::string>{"user3@example.com"});
    EXPECT_EQ(column(log(), "Status"), std::vector<std::string>(4, "Success"));

    // Every row succeeded: nothing is sent, and the log stays as it is, byte for byte.
    const std::string bytes = fileBytes(dir.file("Create User Log.xlsx"));
    ScriptedPort none;
    reporter = RecordingReporter();
    const BatchSummary nothing = retry(none, "");
    EXPECT_EQ(nothing.ending, Ending::Done);
    EXPECT_FALSE(nothing.logWritten);
    EXPECT_TRUE(none.requests.empty());
    EXPECT_EQ(reporter.dialogs,
              std::vector<std::string>{"success:Every row of Create User Log.xlsx succeeded already; nothing was "
                                       "sent|4 rows with the Status Success."});
    EXPECT_EQ(fileBytes(dir.file("Create User Log.xlsx")), bytes);

    // A log of a sheet without rows says so instead.
    writeLog({});
    reporter = RecordingReporter();
    EXPECT_EQ(retry(none, "").ending, Ending::Done);
    EXPECT_TRUE(none.requests.empty());
    EXPECT_EQ(reporter.dialogs, std::vector<std::string>{"success:The log workbook Create User Log.xlsx holds no "
                                                         "rows; nothing was sent|The sheet holds no rows."});
}

TEST_F(RetryCore, StopOrFailureMidRetryMergesWhatWasDoneAndLeavesTheRest) {
    const struct {
        const char *name;
        std::deque<RequestOutcome> answers;
        bool closeAfterSecond; // the window is closed once the second request is out
        Ending ending;
        std::vector<std::string> statuses;
        std::vector<std::string> messages;
    } cases[] = {
        {"closed",
         {answer(200), answer(400, "no")},
         true,
         Ending::Stopped,
         {"Success", "Failed", "Failed", kNotSent, "Success"},
         {"Success", "no", "earlier: Failed", "earlier: Not sent", "Success"}},
        // Three rows without any response: the service counts as unreachable and the batch stops after them.
        {"unreachable",
         {silence(), silence(), silence()},
         false,
         Ending::Unreachable,
         {"Failed", "Failed", "Failed", kNotSent, "Success"},
         {"Please check the details entered and try again", "Please check the details entered and try again",
          "Please check the details entered and try again", "earlier: Not sent", "Success"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeSheet(createSheet(5), dir.file("input.xlsx").string(), "CreateUser");
        writeLog({"Failed", "Failed", "Failed", kNotSent, "Success"});
        reporter = RecordingReporter();
        ScriptedPort port(c.answers);
        if (c.closeAfterSecond)
            port.onSend = [&](std::size_t sends) {
                if (sends == 2)
                    reporter.stop = StopCause::WindowClosed;
            };
        const BatchSummary summary = retry(port);
        EXPECT_EQ(summary.ending, c.ending);
        EXPECT_TRUE(summary.logWritten);
        const SheetTable merged = log();
        EXPECT_EQ(column(merged, "Status"), c.statuses);
        EXPECT_EQ(column(merged, "Message"), c.messages);
    }
}

// Writes a copy of `from` with its sheet part changed by a line of python3 that rewrites the text `s` (no single
// quotes: the script goes to the shell between them).
void rewriteSheetPart(const fs::path &from, const fs::path &to, const std::string &change) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    const std::string script = "import re, sys, zipfile\n"
                               "path = sys.argv[1]\n"
                               "parts = {}\n"
                               "with zipfile.ZipFile(path) as z:\n"
                               "    for n in z.namelist(): parts[n] = z.read(n)\n"
                               "s = parts[\"xl/worksheets/sheet1.xml\"].decode()\n" +
                               change +
                               "\nparts[\"xl/worksheets/sheet1.xml\"] = s.encode()\n"
                               "with zipfile.ZipFile(path, \"w\") as z:\n"
                               "    for n, b in parts.items(): z.writestr(n, b)\n"
                               "print(\"ok\")\n";
    const std::string out = runPython(script.c_str(), to);
    ASSERT_EQ(out, "ok\n") << out;
}

TEST_F(RetryCore, LogsThatCannotBeRetriedSendNothing) {
    const std::vector<std::string> statuses = {"Success", "Failed", kNotSent, "Failed"};
    const struct {
        const char *name;
        std::function<void()> make; // writes the log, and the input if not as usual
        std::string input;          // the input workbook named
        Ending ending;
        std::string reason; // in the console
    } cases[] = {
        {"no log", []() {}, "input.xlsx", Ending::WorkbookFailure,
         "There is no log workbook Create User Log.xlsx to retry: Create Users writes it. Nothing was sent"},
        {"the log of another batch",
         []() {
             SheetTable log({"UserID"}, {{text("a@example.com")}});
             makeLogTable(log, {"Failed"}, {"no"});
             writeSheet(log, "Create User Log.xlsx", "DeleteUser");
         },
         "input.xlsx", Ending::WorkbookFailure,
         "Create User Log.xlsx is no log workbook of Create Users: it has no sheet CreateUser (its sheets: "
         "\"DeleteUser\"). Nothing was sent"},
        {"the input workbook itself", []() { writeSheet(createSheet(2), "Create User Log.xlsx", "CreateUser"); },
         "input.xlsx", Ending::WorkbookFailure, "its sheet CreateUser has no column Status. Nothing was sent"},
        {"a Status of its own",
         []() {
             SheetTable log = createSheet(3);
             makeLogTable(log, {"Success", "Done", ""}, {"Success", "x", "y"});
             writeSheet(log, "Create User Log.xlsx", "CreateUser");
         },
         "input.xlsx", Ending::WorkbookFailure,
         "2 rows have a Status it never writes\nSheet row 3, column \"Status\": \"Done\" is none of \"Success\", "
         "\"Failed\" and \"Not sent\"\nSheet row 4, column \"Status\": \"nan\" is none of"},
        {"a sheet that the rewrite would lose",
         [&]() {
             SheetTable log = createSheet(4);
             makeLogTable(log, statuses, statuses);
             const SheetTable notes({"Note"}, {{text("keep me")}});
             writeSheets({{"CreateUser", &log}, {"Notes", &notes}}, "Create User Log.xlsx");
         },
         "input.xlsx", Ending::WorkbookFailure,
         "Create User Log.xlsx holds the sheet \"Notes\" besides CreateUser, which writing the log back would lose"},
        {"no input workbook named", [&]() { writeLog(statuses); }, "", Ending::WorkbookFailure,
         "The log leaves out the passwords, which its 3 rows to send again need (sheet rows 3, 4 and 5): name the "
         "workbook the log was made from"},
        // The log keeps its Password column empty: taken for the input, it would send "nan".
        {"the log named as the input", [&]() { writeLog(statuses); }, "Create User Log.xlsx", Ending::WorkbookFailure,
         "and Create User Log.xlsx is the log itself: name the workbook the log was made from"},
        {"an input workbook that is not there", [&]() { writeLog(statuses); }, "gone.xlsx", Ending::WorkbookFailure,
         "and only gone.xlsx holds them. Nothing was sent"},
        {"an input with a row less",
         [&]() {
             writeLog(statuses);
             writeSheet(createSheet(3), "input.xlsx", "CreateUser");
         },
         "input.xlsx", Ending::WorkbookFailure,
         "The sheet CreateUser of input.xlsx holds 3 rows and the log 4: it is not the workbook Create User Log.xlsx "
         "was made from. Nothing was sent"},
        // Sorted since, by Status say: the passwords would go to other users.
        {"a log whose rows were reordered",
         [&]() {
             SheetTable sheet = createSheet(4);
             std::vector<SheetTable::Row> rows = sheet.rows();
             std::swap(rows[1], rows[3]);
             SheetTable log(sheet.columnNames(), rows);
             makeLogTable(log, statuses, statuses);
             writeSheet(log, "Create User Log.xlsx", "CreateUser");
         },
         "input.xlsx", Ending::WorkbookFailure,
         "Sheet row 3 of the log and sheet row 3 of input.xlsx differ in the column \"Email\": it is not the "
         "workbook Create User Log.xlsx was made from"},
        // The same check as the batch's: a row it would refuse now sends nothing at all.
        {"a row the check refuses",
         [&]() {
             SheetTable sheet = createSheet(4);
             std::vector<SheetTable::Row> rows = sheet.rows();
             rows[1] = createRow(2, "not json");
             SheetTable log(sheet.columnNames(), rows);
             writeSheet(log, "input.xlsx", "CreateUser");
             makeLogTable(log, statuses, statuses);
             writeSheet(log, "Create User Log.xlsx", "CreateUser");
         },
         "input.xlsx", Ending::SheetFaults,
         "Nothing was sent: the sheet CreateUser has 1 fault\nSheet row 3, column \"Roles\": the cell text \"not "
         "json\" is not JSON"},
#ifndef _WIN32 // the sheet is rewritten by python3, a peer of the Linux run only
        {"rows out of order in the sheet",
         [&]() {
             writeLog(statuses, "written.xlsx");
             rewriteSheetPart("written.xlsx", "Create User Log.xlsx",
                              R"PY(s = re.sub("r=\"([A-Z]*)3\"", "r=\"\\g<1>9\"", s))PY");
         },
         "input.xlsx", Ending::WorkbookFailure,
         "The log workbook Create User Log.xlsx cannot be read: Sheet row number 4 of row 2 does not follow on from "
         "the rows above it. Nothing was sent"},
        {"a row past the sheet's last",
         [&]() {
             writeLog(statuses, "written.xlsx");
             rewriteSheetPart("written.xlsx", "Create User Log.xlsx",
                              R"PY(s = s.replace("<row r=\"5\"", "<row r=\"1048577\""))PY");
         },
         "input.xlsx", Ending::WorkbookFailure, "row number 1048577 is out of range"},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::directory_entry &entry : fs::directory_iterator(dir.path()))
            fs::remove(entry.path());
        writeSheet(createSheet(4), "input.xlsx", "CreateUser");
        c.make();
        const std::string bytes = fs::exists("Create User Log.xlsx") ? fileBytes("Create User Log.xlsx") : "";
        reporter = RecordingReporter();
        ScriptedPort port;
        const BatchSummary summary = retry(port, c.input);
        EXPECT_EQ(summary.ending, c.ending);
        EXPECT_TRUE(port.requests.empty());
        EXPECT_FALSE(summary.logWritten);
        EXPECT_NE(reporter.lines.find(c.reason), std::string::npos) << reporter.lines;
        EXPECT_EQ(reporter.dialogs, std::vector<std::string>{"failed:" + std::string(kGeneralFailure)});
        EXPECT_EQ(fs::exists("Create User Log.xlsx") ? fileBytes("Create User Log.xlsx") : "", bytes);
    }
}

} // namespace

namespace {

const std::vector<std::string> kUpdateColumns = {"Email",        "FirstName", "LastName", "Enabled",
                                                 "TempPassword", "IsIdpUser", "Password"};

// An update log row; IsIdpUser false sends the password, which only the input holds.
SheetTable updateSheet(const std::vector<bool> &idpUsers) {
    std::vector<SheetTable::Row> rows;
    for (std::size_t n = 0; n < idpUsers.size(); ++n)
        rows.push_back({text("u" + std::to_string(n + 1) + "@example.com"), text("Ann"), text("Lee"), boolean(true),
                        boolean(false), boolean(idpUsers[n]), text("upd-" + std::to_string(n + 1))});
    return SheetTable(kUpdateColumns, rows);
}

TEST_F(RetryCore, OnlyRowsThatSendAPasswordNeedTheInputWorkbook) {
    const struct {
        const char *name;
        std::vector<bool> idpUsers; // of the rows that failed
        bool inputNamed;
        std::vector<std::string> passwords; // sent, in order; "-" for none
    } cases[] = {
        {"IdP users only: the log alone will do", {true, true}, false, {"-", "-"}},
        {"a password to send, no input", {true, false}, false, {}},
        {"a password to send, from the input", {true, false}, true, {"-", "upd-2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SheetTable log = updateSheet(c.idpUsers);
        writeSheet(log, "update.xlsx", "UpdateUser");
        makeLogTable(log, std::vector<std::string>(c.idpUsers.size(), "Failed"),
                     std::vector<std::string>(c.idpUsers.size(), "no"));
        writeSheet(log, "Update User Log.xlsx", "UpdateUser");
        ScriptedPort port;
        reporter = RecordingReporter();
        const BatchSummary summary =
            retry(port, c.inputNamed ? "update.xlsx" : "", updateUsersBatch(), "Update User Log.xlsx");
        std::vector<std::string> sent;
        for (const ServiceRequest &request : port.requests)
            sent.push_back(request.body->contains("password") ? request.body->at("password").get<std::string>() : "-");
        EXPECT_EQ(sent, c.passwords);
        EXPECT_EQ(summary.ending, c.passwords.empty() ? Ending::WorkbookFailure : Ending::Done) << reporter.lines;
    }
}

TEST_F(RetryCore, TheUndoSheetAndTheCellsOfTheRowsNotSentStayAsTheyWere) {
    writeSheet(createSheet(2), "input.xlsx", "CreateUser");
    SheetTable earlier = createSheet(2);
    makeLogTable(earlier, {"Success", "Failed"}, {"", "no"}); // an empty Message stays empty
    const SheetTable undo({"UserID"}, {{text("user1@example.com")}});
    writeSheets({{"CreateUser", &earlier}, {kUndoSheet, &undo}}, "Create User Log.xlsx", logWorkbookOptions());
    ScriptedPort port;
    EXPECT_EQ(retry(port).ending, Ending::Done);
    EXPECT_EQ(sentUsers(port), std::vector<std::string>{"user2@example.com"});
    EXPECT_EQ(readSheetNames("Create User Log.xlsx"), (std::vector<std::string>{"CreateUser", kUndoSheet}));
    EXPECT_EQ(readSheet("Create User Log.xlsx", kUndoSheet).rows(), undo.rows());
    EXPECT_EQ(column(log(), "Status"), (std::vector<std::string>{"Success", "Success"}));
    EXPECT_TRUE(log().cell("Message", 0).isEmpty());
}

} // namespace
