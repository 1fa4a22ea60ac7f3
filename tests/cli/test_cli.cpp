// tessaron run as a process: every command, every exit status, secrets, settings, proxy, signals and the lock,
// against the cloud simulator and tinyproxy; and the same sheet through the window and through tessaron.
#include "tests/operations/operationswindow.h"
#include "tests/service/servicetestsupport.h"
#include "tests/support/cells.h"
#include "tests/support/runpython.h"
#include "tests/support/tempworkdir.h"

#include "cli/clisettings.h"
#include "operations/batchsteps.h"
#include "operations/journal.h"
#include "operations/preview.h"
#include "operations/targetlock.h"
#include "service/encoding.h"
#include "service/httpclient.h"
#include "settings/credentialstore.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <QProcess>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string kRowPassword = "R0w!Secret-pass";
const std::string kProxyUser = "proxyuser";
const std::string kProxyPassword = "Pr0xy-Secret.pw";

const std::vector<std::string> kCreateColumns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                                 "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};

SheetTable::Row createRow(const std::string &email, const std::string &roles = R"(["Admin"])") {
    return {text(email),   text("Ann"),    text("Lee"), text(roles), text(R"(["Lab A"])"),
            boolean(true), boolean(false), number(0),   kEmpty,      text(kRowPassword)};
}

// A workbook with a CreateUser sheet of `rows` new users (prefix1@example.com, ...), then the given extra rows.
void writeCreateBook(const fs::path &path, std::size_t rows, std::vector<SheetTable::Row> extra = {},
                     const std::string &prefix = "new") {
    std::vector<SheetTable::Row> table;
    for (std::size_t n = 1; n <= rows; ++n)
        table.push_back(createRow(prefix + std::to_string(n) + "@example.com"));
    for (auto &row : extra)
        table.push_back(std::move(row));
    writeSheet(SheetTable(kCreateColumns, table), path.string(), "CreateUser");
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> column(const SheetTable &table, const std::string &name) {
    std::vector<std::string> values;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        values.push_back(table.cell(name, row).cellText());
    return values;
}

struct Result {
    int status = -1;
    std::string out, err;
};

// One way of starting tessaron: the test build of it, sent to a simulator, in a folder, with an environment.
struct Launch {
    QStringList arguments;
    fs::path folder;
    std::map<std::string, std::string> environment; // added to the cleaned environment of the test
    std::vector<std::string> unset;                 // taken out of it
    std::string input;                              // standard input
    const CloudSimulator *simulator = nullptr;      // reached through the test build's mapping
    bool realProgram = false;                       // the installed-to-be tessaron, without any test seam
};

void start(QProcess &process, const Launch &launch) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &key : environment.keys())
        if (key.startsWith("TESSARON_"))
            environment.remove(key);
    if (launch.simulator) {
        environment.insert("TESSARON_TEST_CA_FILE", QString::fromStdString(serviceTestFile("ca.pem")));
        QStringList mapping;
        for (const std::string &entry : launch.simulator->connectTo())
            mapping << QString::fromStdString(entry);
        environment.insert("TESSARON_TEST_CONNECT_TO", mapping.join(','));
    }
    for (const auto &[key, value] : launch.environment)
        environment.insert(QString::fromStdString(key), QString::fromStdString(value));
    for (const std::string &key : launch.unset)
        environment.remove(QString::fromStdString(key));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QString::fromStdString(launch.folder.string()));
    process.start(launch.realProgram ? TESSARON_CLI : TESSARON_TEST_CLI, launch.arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    process.write(launch.input.data(), static_cast<qint64>(launch.input.size()));
    process.closeWriteChannel();
}

Result finish(QProcess &process) {
    EXPECT_TRUE(process.waitForFinished(120000)) << "tessaron did not end";
    Result result;
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
}

Result run(const Launch &launch) {
    QProcess process;
    start(process, launch);
    return finish(process);
}

std::vector<nlohmann::json> jsonLines(const std::string &out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// No secret of the tests in any output of a run, in its error log or in a log workbook beside it.
void expectNoSecretsAround(const Result &result, const fs::path &folder) {
    const std::vector<std::string> secrets = {
        kTestToken,     percentEncode(kTestToken), formEncode(kTestToken), kRowPassword,
        kProxyPassword, formEncode(kProxyPassword)};
    expectNoSecrets(result.out, secrets, "standard output");
    expectNoSecrets(result.err, secrets, "standard error");
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name == "info.log" || name.find("Log") != std::string::npos)
            expectNoSecrets(readFile(entry.path()), secrets, name);
        const std::multimap<std::string, std::string> logs = {{"Create User Log.xlsx", "CreateUser"},
                                                              {"Update User Log.xlsx", "UpdateUser"},
                                                              {"Delete User Log.xlsx", "DeleteUser"},
                                                              {"Sync User Log.xlsx", "SyncUsers"},
                                                              {"Sync User Log.xlsx", "Undo"},
                                                              {"Sync User Preview.xlsx", "Preview"},
                                                              {"Sync User Preview.xlsx", "Undo if all succeed"},
                                                              {"Sync Undo Log.xlsx", "Undo"}};
        const auto [first, last] = logs.equal_range(name);
        for (auto found = first; found != last; ++found) {
            const SheetTable log = readSheet(entry.path().string(), found->second);
            for (std::size_t row = 0; row < log.rowCount(); ++row)
                for (const std::string &columnName : log.columnNames())
                    expectNoSecrets(log.cell(columnName, row).cellText(), secrets, name + " " + columnName);
        }
    }
}

// Waits until `reached` says yes, for at most a minute.
void waitForState(const std::function<bool()> &reached, const char *what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!reached()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never reached: " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class Cli : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim = startOperationsSimulator().release(); }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
    }
    void SetUp() override {
        sim->clearRequests();
        sim->clearScripts();
        sim->setTokenState(TokenState::Valid);
    }

    // A run in the test's folder against the simulator, the token in the environment, the store never asked.
    Launch launch(QStringList arguments) const {
        Launch l;
        l.arguments = std::move(arguments);
        l.arguments << "--cloud"
                    << "https://acme.example-portal.net";
        l.folder = dir.path();
        l.environment = {{"TESSARON_TOKEN", kTestToken}};
        l.simulator = sim;
        return l;
    }

    static CloudSimulator *sim;
    TempWorkDir dir;
};

CloudSimulator *Cli::sim = nullptr;

TEST(Program, LinksNoGuiLibraryAndAnswersVersionAndHelp) {
    QProcess ldd;
    ldd.start("ldd", {TESSARON_CLI});
    ASSERT_TRUE(ldd.waitForFinished(30000));
    const std::string libraries = ldd.readAllStandardOutput().toStdString();
    EXPECT_NE(libraries.find("libQt5Core"), std::string::npos) << libraries;
    for (const char *gui : {"libQt5Gui", "libQt5Widgets", "libX11", "libGL"})
        EXPECT_EQ(libraries.find(gui), std::string::npos) << gui << " linked:\n" << libraries;

    TempWorkDir dir;
    Launch version;
    version.arguments = QStringList{"--version"};
    version.folder = dir.path();
    version.realProgram = true;
    const Result shown = run(version);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out.rfind("tessaron ", 0), 0u) << shown.out;

    for (const char *command : {"create", "update", "delete", "export-users", "export-devices", "check", "config"}) {
        Launch help = version;
        help.arguments = QStringList{command, "--help"};
        const Result text = run(help);
        EXPECT_EQ(text.status, 0) << command;
        EXPECT_NE(text.out.find(std::string("Usage: tessaron ") + command), std::string::npos) << text.out;
    }
}

// The help of every batch kind names what the check and the batch use: its sheet, its log file, its preview file,
// in lines that fit a terminal.
TEST(Program, HelpNamesTheSheetAndFilesOfEveryBatchKind) {
    TempWorkDir dir;
    Launch help;
    help.folder = dir.path();
    help.realProgram = true;
    help.arguments = QStringList{"--help"};
    const Result general = run(help);
    ASSERT_EQ(general.status, 0);
    // The lines that name the batch commands together name all of them.
    std::string barred;
    for (const BatchKind *kind : batchKinds())
        barred += (barred.empty() ? "" : "|") + kind->command;
    for (const std::string &line : {"\n  " + barred + " --preview BOOK.xlsx\n", "\n  " + barred + " --undo BOOK.xlsx\n",
                                    "\n  check " + barred + " BOOK.xlsx\n"})
        EXPECT_NE(general.out.find(line), std::string::npos) << line << general.out;
    for (const BatchKind *kind : batchKinds()) {
        SCOPED_TRACE(kind->command);
        const std::size_t line = general.out.find("\n  " + kind->command + " BOOK.xlsx ");
        ASSERT_NE(line, std::string::npos) << general.out;
        EXPECT_NE(general.out.substr(line, general.out.find('\n', line + 1) - line).find("sheet " + kind->inputSheet),
                  std::string::npos);

        help.arguments = QStringList{QString::fromStdString(kind->command), "--help"};
        const Result text = run(help);
        ASSERT_EQ(text.status, 0);
        const std::string summary = text.out.substr(0, text.out.find("\n\n  --log"));
        std::string joined = summary;
        std::replace(joined.begin(), joined.end(), '\n', ' ');
        for (const std::string &named :
             {"the sheet " + kind->inputSheet, "\"" + kind->logFile + "\"", "\"" + kind->previewFile + "\""})
            EXPECT_NE(joined.find(named), std::string::npos) << named << "\n" << summary;
        std::istringstream lines(summary);
        for (std::string shown; std::getline(lines, shown);)
            EXPECT_LE(shown.size(), 84u) << shown;
    }
}

// Wrong use ends with status 2 and a reason, before anything is read or sent; a secret flag says where the
// secret belongs instead, and the secret itself is not repeated.
TEST_F(Cli, WrongUseExitsTwo) {
    writeCreateBook(dir.file("book.xlsx"), 1);
    const struct {
        QStringList arguments;
        std::string expected;
    } cases[] = {
        {{"create", "book.xlsx", "--frobnicate"}, "Unknown option 'frobnicate'"},
        {{"create"}, "create needs exactly one workbook path"},
        {{"frob", "book.xlsx"}, "unknown command \"frob\""},
        {{"check", "create"}, "--cloud does not apply to check"},
        {{"create", "book.xlsx", "--token", "Leaked-Token-1"}, "TESSARON_TOKEN"},
        {{"create", "book.xlsx", "--token=Leaked-Token-1"}, "--token-stdin"},
        {{"create", "book.xlsx", "--password", "Leaked-Token-1"}, "TESSARON_PROXY_PASSWORD"},
        {{"create", "book.xlsx", "--proxy-password=Leaked-Token-1"}, "--proxy-password-stdin"},
        {{"create", "book.xlsx", "--proxy", "http://u:Leaked-Token-1@127.0.0.1:3128"}, "--proxy-user"},
        {{"create", "book.xlsx", "--proxy", "127.0.0.1"}, "is not HOST:PORT"},
        {{"export-users", "out.xlsx", "--log", "x.xlsx"}, "--log does not apply to export-users"},
        {{"export-users", "out.xlsx", "--jobs", "2"}, "--jobs does not apply to export-users"},
        {{"check", "create", "book.xlsx", "--jobs", "2"}, "--jobs does not apply to check"},
        {{"check", "create", "book.xlsx", "--fresh-connections"}, "--fresh-connections does not apply to check"},
        {{"config", "--fresh-connections"}, "--fresh-connections does not apply to config"},
        {{"create", "book.xlsx", "--jobs", "0"}, "--jobs \"0\" is not a whole number from 1 to 16"},
        {{"create", "book.xlsx", "--jobs", "17"}, "--jobs \"17\" is not a whole number from 1 to 16"},
        {{"create", "book.xlsx", "--jobs=-1"}, "--jobs \"-1\" is not a whole number"},
        {{"create", "book.xlsx", "--jobs", "4x"}, "--jobs \"4x\" is not a whole number"},
        {{"create", "book.xlsx", "--jobs", ""}, "--jobs \"\" is not a whole number"},
        {{"create", "book.xlsx", "--jobs", QString(5000, '9')}, "--jobs \"99999999999999999999...\" is not"},
        {{"export-users", "out.xlsx", "--retry", "log.xlsx"}, "--retry does not apply to export-users"},
        {{"create", "--retry", "log.xlsx", "--preview"}, "--retry writes back the log it reads: it takes no --preview"},
        {{"create", "--retry", "log.xlsx", "--undo"}, "it takes no --undo"},
        {{"create", "--retry", "log.xlsx", "--log", "other.xlsx"}, "it takes no --log"},
        {{"create", "--retry", ""}, "--retry needs the path of a log workbook"},
        {{"create", "--retry", "log.xlsx", "a.xlsx", "b.xlsx"}, "create --retry takes at most one workbook path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const Result result = run(launch(c.arguments));
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Leaked-Token-1"), std::string::npos) << result.err;
    }
    for (const std::string jobs : {"0", "sixteen", "+8"}) {
        Launch fromEnvironment = launch({"create", "book.xlsx"});
        fromEnvironment.environment["TESSARON_JOBS"] = jobs;
        const Result refused = run(fromEnvironment);
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find("TESSARON_JOBS \"" + jobs + "\" is not a whole number from 1 to 16"),
                  std::string::npos)
            << refused.err;
    }
    Launch noToken = launch({"create", "book.xlsx", "--no-store"});
    noToken.environment.clear();
    const Result result = run(noToken);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("no security token"), std::string::npos) << result.err;
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(Cli, EachCommandAgainstTheSimulator) {
    sim->generate(60, 3);
    writeCreateBook(dir.file("book.xlsx"), 2);
    Result result = run(launch({"create", "book.xlsx"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Operation Successful. Please refer Create User Log.xlsx file for the details"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(column(readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser"), "Status"),
              (std::vector<std::string>{"Success", "Success"}));

    writeSheet(SheetTable({"Email", "FirstName", "LastName", "Enabled", "TempPassword", "IsIdpUser", "Password"},
                          {{text("new1@example.com"), text("Bo"), text("Lee"), boolean(true), boolean(false),
                            boolean(false), text(kRowPassword)}}),
               dir.file("update.xlsx").string(), "UpdateUser");
    result = run(launch({"update", "update.xlsx", "--log", "updated.xlsx"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sim->user("new1@example.com")->at("firstName"), "Bo");
    EXPECT_TRUE(fs::exists(dir.file("updated.xlsx")));
    EXPECT_FALSE(fs::exists(dir.file("Update User Log.xlsx")));

    writeSheet(SheetTable({"UserID"}, {{text("new2@example.com")}}), dir.file("delete.xlsx").string(), "DeleteUser");
    result = run(launch({"delete", "delete.xlsx"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(sim->user("new2@example.com"));

    result = run(launch({"export-users", "users.xlsx", "--json"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readSheet(dir.file("users.xlsx").string(), "Users List").rowCount(), 61u);
    const std::vector<nlohmann::json> pages = jsonLines(result.out);
    ASSERT_EQ(pages.size(), 3u) << result.out; // two pages and the summary
    EXPECT_EQ(pages[0],
              nlohmann::json::parse(R"({"type":"page","page":1,"skip":0,"users":50,"total":50,"truncated":true})"));
    EXPECT_EQ(pages[2]["type"], "summary");
    EXPECT_EQ(pages[2]["output"], "users.xlsx");
    EXPECT_EQ(pages[2]["exitCode"], 0);

    result = run(launch({"export-devices", "devices.xlsx"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readSheet(dir.file("devices.xlsx").string(), "Devices List").rowCount(), 3u);

    // Checking sends nothing and lists every fault.
    sim->clearRequests();
    writeCreateBook(dir.file("faulty.xlsx"), 1, {createRow("a@example.com", "[open"), createRow("b@example.com", "")});
    Launch check;
    check.folder = dir.path();
    check.arguments = QStringList{"check", "create", "faulty.xlsx"};
    result = run(check);
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.out.find("Sheet row 3, column \"Roles\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Sheet row 4, column \"Roles\""), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("has 2 faults"), std::string::npos) << result.err;
    check.arguments = QStringList{"check", "create", "book.xlsx"};
    EXPECT_EQ(run(check).status, 0);
    EXPECT_TRUE(sim->requests().empty());
    expectNoSecretsAround(result, dir.path());
}

TEST_F(Cli, JsonLinesOfABatchWithFailedRows) {
    sim->addUser({{"username", "taken@example.com"}});
    writeCreateBook(dir.file("book.xlsx"), 1, {createRow("taken@example.com")}, "json");
    const Result result = run(launch({"create", "book.xlsx", "--json"}));
    EXPECT_EQ(result.status, 1) << result.err;
    std::vector<nlohmann::json> lines = jsonLines(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    // Rows are reported as they finish, which with several requests at once need not be in sheet order.
    std::sort(lines.begin(), lines.end() - 1,
              [](const nlohmann::json &a, const nlohmann::json &b) { return a["sheetRow"] < b["sheetRow"]; });
    EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"type":"row","sheetRow":2,"user":"json1@example.com",
        "status":"Success","message":"Success","httpStatus":200})"));
    EXPECT_EQ(lines[1]["sheetRow"], 3);
    EXPECT_EQ(lines[1]["user"], "taken@example.com");
    EXPECT_EQ(lines[1]["status"], "Failed");
    EXPECT_EQ(lines[1]["httpStatus"], 400);
    EXPECT_EQ(lines[1]["message"],
              column(readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser"), "Message")[1]);
    EXPECT_EQ(lines[2], nlohmann::json::parse(R"({"type":"summary","command":"create","succeeded":1,"failed":1,
        "notSent":0,"log":"Create User Log.xlsx","exitCode":1})"));
    expectNoSecretsAround(result, dir.path());

    // A batch with a failed row is no success, and says what happened, also when quiet: one line.
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        writeCreateBook(dir.file("book.xlsx"), 1, {createRow("taken@example.com")}, quiet ? "quiet" : "told");
        QStringList arguments = {"create", "book.xlsx"};
        if (quiet)
            arguments << "--quiet";
        const Result told = run(launch(arguments));
        EXPECT_EQ(told.status, 1);
        EXPECT_EQ(told.err.find("Operation Successful"), std::string::npos) << told.err;
        const std::string finished = "Finished: 1 succeeded, 1 failed. Log: Create User Log.xlsx\n";
        if (quiet) {
            EXPECT_EQ(told.err, finished);
        } else {
            EXPECT_NE(told.err.find(finished), std::string::npos) << told.err;
        }
    }
}

// --retry after a batch with a failed row and rows never sent: only those go again, with the passwords of the
// workbook named beside the log, and the same log is written back; then a log whose rows all succeeded sends
// nothing, and a log that cannot be used sends nothing either.
TEST_F(Cli, RetrySendsOnlyTheRowsThatDidNotSucceed) {
    sim->addUser({{"username", "retry1@example.com"}}); // the scripted success creates nobody
    sim->answerNext(scripted(200, R"({"id":1})"));
    sim->answerNext(scripted(503, R"({"error":"maintenance"})"));
    sim->answerNext(scripted(401, R"({"error":"bad credentials"})"));
    writeCreateBook(dir.file("book.xlsx"), 5, {}, "retry");
    const Result first = run(launch({"create", "book.xlsx", "--jobs", "1"}));
    EXPECT_EQ(first.status, 4) << first.err;
    const SheetTable before = readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser");
    ASSERT_EQ(column(before, "Status"),
              (std::vector<std::string>{"Success", "Failed", "Failed", "Not sent", "Not sent"}));

    // Without the workbook the passwords come from, nothing goes out.
    sim->clearRequests();
    const Result unnamed = run(launch({"create", "--retry", "Create User Log.xlsx"}));
    EXPECT_EQ(unnamed.status, 6);
    EXPECT_NE(unnamed.err.find("The log leaves out the passwords"), std::string::npos) << unnamed.err;
    EXPECT_TRUE(sim->requests().empty());

    const Result again = run(launch({"create", "--retry", "Create User Log.xlsx", "book.xlsx", "--json"}));
    EXPECT_EQ(again.status, 0) << again.err;
    const std::vector<RecordedRequest> sent = sim->requests();
    std::set<std::string> users; // several at once: in any order
    for (const RecordedRequest &request : sent) {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        users.insert(body["username"].get<std::string>());
        EXPECT_EQ(body["password"], kRowPassword);
        EXPECT_TRUE(sim->user(body["username"]).has_value());
    }
    EXPECT_EQ(sent.size(), 4u);
    EXPECT_EQ(users, (std::set<std::string>{"retry2@example.com", "retry3@example.com", "retry4@example.com",
                                            "retry5@example.com"}));
    const SheetTable merged = readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser");
    EXPECT_EQ(merged.rows()[0], before.rows()[0]);
    EXPECT_EQ(column(merged, "Status"), std::vector<std::string>(5, "Success"));
    std::vector<nlohmann::json> lines = jsonLines(again.out);
    ASSERT_EQ(lines.size(), 5u) << again.out;
    std::sort(lines.begin(), lines.end() - 1,
              [](const nlohmann::json &a, const nlohmann::json &b) { return a["sheetRow"] < b["sheetRow"]; });
    EXPECT_EQ(lines[0]["sheetRow"], 3); // the rows of the log
    EXPECT_EQ(lines[4], nlohmann::json::parse(R"({"type":"summary","command":"create","succeeded":4,"failed":0,
        "notSent":0,"log":"Create User Log.xlsx","retry":"Create User Log.xlsx","exitCode":0})"));
    expectNoSecretsAround(again, dir.path());

    sim->clearRequests();
    const Result nothing = run(launch({"create", "--retry", "Create User Log.xlsx", "book.xlsx"}));
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_NE(nothing.err.find("Every row of Create User Log.xlsx succeeded already; nothing was sent"),
              std::string::npos)
        << nothing.err;
    EXPECT_TRUE(sim->requests().empty());

    // A delete log needs no other workbook; the log of another batch is refused.
    SheetTable deleteLog({"UserID"}, {{text("retry2@example.com")}, {text("retry3@example.com")}});
    makeLogTable(deleteLog, {"Success", "Failed"}, {"Success", "earlier"});
    writeSheet(deleteLog, dir.file("Delete User Log.xlsx").string(), "DeleteUser");
    const Result wrong = run(launch({"update", "--retry", "Delete User Log.xlsx"}));
    EXPECT_EQ(wrong.status, 6);
    EXPECT_NE(wrong.err.find("Delete User Log.xlsx is no log workbook of Update Users"), std::string::npos)
        << wrong.err;
    EXPECT_TRUE(sim->requests().empty());
    const Result deleted = run(launch({"delete", "--retry", "Delete User Log.xlsx"}));
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    ASSERT_EQ(sim->requests().size(), 1u);
    EXPECT_EQ(sim->requests()[0].target, "/api/v1/users?username=retry3%40example.com");
    EXPECT_FALSE(sim->user("retry3@example.com").has_value());
    EXPECT_TRUE(sim->user("retry2@example.com").has_value());
}

// Nothing from a server or a sheet steers the terminal: a refused handset list full of escape sequences, and the
// check's fault list of a cell that holds some, reach standard error and standard output with those written as
// escapes.
TEST_F(Cli, ControlCharactersFromOutsideAreWrittenAsEscapes) {
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J\rOperation Successful\xc2\x9b";
    ScriptedAnswer refused;
    refused.status = 500;
    refused.body = "<html>" + hostile + "</html>";
    refused.contentType = "text/html";
    sim->answerPath("/services/handsets", refused);
    const Result exported = run(launch({"export-devices", "devices.xlsx"}));
    EXPECT_EQ(exported.status, 1) << exported.err;
    EXPECT_NE(exported.err.find("status 500"), std::string::npos) << exported.err;
    EXPECT_NE(exported.err.find("\\x1b]0;owned\\x07\\x1b[2J Operation Successful\\u009b"), std::string::npos)
        << exported.err;

    writeCreateBook(dir.file("faulty.xlsx"), 1, {createRow("a@example.com", "[" + hostile)});
    Launch check;
    check.folder = dir.path();
    check.arguments = QStringList{"check", "create", "faulty.xlsx"};
    const Result checked = run(check);
    EXPECT_EQ(checked.status, 3);
    EXPECT_NE(checked.out.find("Sheet row 3, column \"Roles\""), std::string::npos) << checked.out;
    for (const Result *result : {&exported, &checked})
        for (const std::string *stream : {&result->out, &result->err}) {
            EXPECT_EQ(stream->find('\x1b'), std::string::npos) << *stream;
            EXPECT_EQ(stream->find('\a'), std::string::npos) << *stream;
            EXPECT_EQ(stream->find('\r'), std::string::npos) << *stream;
            EXPECT_EQ(stream->find("\xc2\x9b"), std::string::npos) << *stream;
        }
}

// Short flags combine; a wrong argument count is refused before the credential store is asked (no keyring prompt
// for a typo); --version is one answer wherever it stands.
TEST_F(Cli, ShortFlagsCombineAndWrongUseNeverAsksTheStore) {
    writeCreateBook(dir.file("book.xlsx"), 1, {}, "short");
    const Result combined = run(launch({"create", "book.xlsx", "-qv"}));
    EXPECT_EQ(combined.status, 0) << combined.err;
    EXPECT_NE(combined.err.find("api/v1/users"), std::string::npos) << combined.err;         // verbose
    EXPECT_EQ(combined.err.find("Operation Successful"), std::string::npos) << combined.err; // quiet

    for (const QStringList &arguments :
         {QStringList{"create"}, QStringList{"create", "book.xlsx", "other.xlsx"}, QStringList{"config", "extra"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        Launch typo = launch(arguments);
        typo.environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
        const Result refused = run(typo);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err.find("credential store"), std::string::npos) << refused.err;
    }
    for (const QStringList &arguments : {QStringList{"--version"}, QStringList{"create", "--version"}}) {
        Launch version = launch(arguments);
        const Result shown = run(version);
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(shown.out.rfind("tessaron ", 0), 0u) << shown.out;
    }
}

// A preview reads the users and changes nothing: its workbook, its counts and JSON lines, GET requests only.
TEST_F(Cli, PreviewWritesItsWorkbookAndSendsOnlyGets) {
    sim->addUser({{"username", "preview-taken@example.com"}});
    writeCreateBook(dir.file("book.xlsx"), 1, {createRow("preview-taken@example.com")}, "preview");
    const Result result = run(launch({"create", "--preview", "book.xlsx", "--json"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("1 to create, 1 exists already"), std::string::npos) << result.err;

    const SheetTable preview = readSheet(dir.file("Create User Preview.xlsx").string(), "Preview");
    EXPECT_EQ(column(preview, "Action"), (std::vector<std::string>{"create", "exists already"}));
    EXPECT_EQ(column(preview, "User"), (std::vector<std::string>{"preview1@example.com", "preview-taken@example.com"}));
    EXPECT_FALSE(fs::exists(dir.file("Create User Log.xlsx")));
    EXPECT_FALSE(sim->user("preview1@example.com"));
    const std::vector<RecordedRequest> requests = sim->requests();
    ASSERT_FALSE(requests.empty());
    for (const RecordedRequest &request : requests)
        EXPECT_EQ(request.method, "GET") << request.target;

    std::vector<nlohmann::json> lines = jsonLines(result.out);
    lines.erase(
        std::remove_if(lines.begin(), lines.end(), [](const nlohmann::json &line) { return line["type"] == "page"; }),
        lines.end());
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"type":"preview","sheetRow":2,"user":"preview1@example.com",
        "action":"create","changes":""})"));
    EXPECT_EQ(lines[1]["sheetRow"], 3);
    EXPECT_EQ(lines[1]["action"], "exists already");
    EXPECT_NE(lines[1]["changes"].get<std::string>().find("FirstName: (empty) → Ann"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2]["type"], "summary");
    EXPECT_EQ(lines[2]["preview"], "Create User Preview.xlsx");
    EXPECT_EQ(lines[2]["counts"]["create"], 1);
    EXPECT_EQ(lines[2]["counts"]["existsAlready"], 1);
    EXPECT_EQ(lines[2]["exitCode"], 0);
    expectNoSecretsAround(result, dir.path());

    // Only the batch commands preview; a refused token writes nothing.
    EXPECT_EQ(run(launch({"export-users", "--preview", "users.xlsx"})).status, 2);
    fs::remove(dir.file("Create User Preview.xlsx"));
    sim->setTokenState(TokenState::Expired);
    EXPECT_EQ(run(launch({"create", "--preview", "book.xlsx"})).status, 4);
    EXPECT_FALSE(fs::exists(dir.file("Create User Preview.xlsx")));
}

// --undo reads the users first and logs the Undo sheet of what succeeded; the check refuses a formula without a
// value and an input that is no file before anything is sent.
TEST_F(Cli, UndoLogsWhatSucceededAndTheCheckRefusesWhatWouldSendNan) {
    sim->addUser({{"username", "undo-taken@example.com"}});
    writeCreateBook(dir.file("book.xlsx"), 2, {createRow("undo-taken@example.com")}, "undo");
    Result result = run(launch({"create", "--undo", "book.xlsx", "--jobs", "2"}));
    EXPECT_EQ(result.status, 1) << result.err;
    const std::string log = dir.file("Create User Log.xlsx").string();
    EXPECT_EQ(column(readSheet(log, "CreateUser"), "Status"),
              (std::vector<std::string>{"Success", "Success", "Failed"}));
    EXPECT_EQ(column(readSheet(log, "Undo"), "UserID"),
              (std::vector<std::string>{"undo1@example.com", "undo2@example.com"}));
    // The pages of users first, then the three rows.
    std::vector<std::string> methods;
    for (const RecordedRequest &request : sim->requests())
        methods.push_back(request.method);
    ASSERT_GE(methods.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(methods.end() - 3, methods.end()),
              (std::vector<std::string>{"POST", "POST", "POST"}));
    EXPECT_EQ(std::count(methods.begin(), methods.end() - 3, "GET"), static_cast<long>(methods.size() - 3));
    EXPECT_FALSE(fs::exists(dir.file("Create User Preview.xlsx")));
    expectNoSecretsAround(result, dir.path());
    EXPECT_EQ(run(launch({"create", "--undo", "--preview", "book.xlsx"})).status, 2);
    EXPECT_EQ(run(launch({"export-users", "--undo", "users.xlsx"})).status, 2);

    sim->clearRequests();
    fs::copy_file(std::string(TESSARON_TEST_DATA) + "/workbook/openpyxl_formulas.xlsx", dir.file("formulas.xlsx"));
    Launch check = launch({});
    check.arguments = QStringList{"check", "delete", "formulas.xlsx"};
    result = run(check);
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(result.out, "Sheet row 3, column \"UserID\": a formula without a saved value: open the workbook in a "
                          "spreadsheet program and save it\n");
    result = run(launch({"create", "formulas.xlsx"}));
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find("Sheet row 4, column \"Notes\": a formula without a saved value"), std::string::npos)
        << result.err;
    ASSERT_EQ(mkfifo(dir.file("fifo.xlsx").c_str(), 0600), 0);
    result = run(launch({"create", "fifo.xlsx"}));
    EXPECT_EQ(result.status, 6) << result.err;
    EXPECT_NE(result.err.find("'fifo.xlsx' is a pipe (FIFO), not an xlsx workbook file"), std::string::npos)
        << result.err;
    EXPECT_TRUE(sim->requests().empty());
}

// Every user as the user search shows it, every member, by user name: read with GETs of our own.
std::map<std::string, nlohmann::json> searchedUsers(const CloudSimulator &simulator) {
    HttpClient client({{}, serviceTestFile("ca.pem"), simulator.connectTo()});
    std::map<std::string, nlohmann::json> users;
    for (std::size_t skip = 0;; skip += 50) {
        HttpRequest request;
        request.target = simulator.baseUri() + "api/v1/users/search?_skip=" + std::to_string(skip);
        request.headers = {{"Tessaron-Authorization", kTestToken}};
        const HttpResult result = client.send(request);
        if (!result.ok() || result.response->status != 200) {
            ADD_FAILURE() << "the user search failed: " << result.error;
            return users;
        }
        const nlohmann::json page = nlohmann::json::parse(result.response->body);
        for (const nlohmann::json &user : page.at("users"))
            users[user.at("username").get<std::string>()] = user;
        if (!page.at("truncated").get<bool>())
            return users;
    }
}

// The preview's Undo sheet fed back as the administrator would: openpyxl renames it to the opposite operation's
// sheet, drops the other sheets, fills every password placeholder and saves it as undo.xlsx beside the preview.
void makeUndoBook(const fs::path &preview, const std::string &sheet, const std::string &password) {
    const std::string script = "import os, sys, openpyxl\n"
                               "book = openpyxl.load_workbook(sys.argv[1])\n"
                               "for name in book.sheetnames:\n"
                               "    if name != \"Undo if all succeed\":\n"
                               "        book.remove(book[name])\n"
                               "undo = book[\"Undo if all succeed\"]\n"
                               "undo.title = \"" +
                               sheet +
                               "\"\n"
                               "for row in undo.iter_rows():\n"
                               "    for cell in row:\n"
                               "        if cell.value == \"" +
                               kPasswordPlaceholder + "\":\n" + "            cell.value = \"" + password +
                               "\"\n"
                               "book.save(os.path.join(os.path.dirname(sys.argv[1]), \"undo.xlsx\"))\n"
                               "print(\"saved\")\n";
    const std::string output = runPython(script.c_str(), preview);
    EXPECT_EQ(output, "saved\n") << output;
}

// A batch and its preview's Undo sheet run after it put the users the batch named back as the search showed them
// before, member by member, except what the preview's "Read me" says cannot come back.
TEST_F(Cli, UndoSheetOfThePreviewRestoresTheUsersAfterTheBatch) {
    sim->addUser({{"username", "undo-taken@example.com"}, {"firstName", "Tara"}, {"roles", {"USER"}}});
    sim->addUser({{"username", "undo-ida@example.com"},
                  {"firstName", "Ida"},
                  {"lastName", "Pohl"},
                  {"roles", {"ADMIN", "USER"}},
                  {"enabled", false},
                  {"isIdpUser", true},
                  {"idpUsername", "ida.pohl"}});
    sim->addUser({{"username", "undo-max@example.com"},
                  {"firstName", "Max"},
                  {"lastName", "Roe"},
                  {"isIdpUser", true},
                  {"idpUsername", "mroe"}});
    sim->addUser({{"username", "undo-ann@example.com"},
                  {"firstName", "Ann"},
                  {"lastName", "Lee"},
                  {"roles", {"ADMIN", "USER"}},
                  {"deviceGroups", {"Lab A", "Lab B"}},
                  {"locked", true},
                  {"lastLoginAt", 1678000000000LL}});
    sim->addUser({{"username", "undo-idp@example.com"},
                  {"firstName", "Ivo"},
                  {"lastName", "Dahl"},
                  {"deviceGroups", {"Lab B"}},
                  {"enabled", false},
                  {"isIdpUser", true},
                  {"idpUsername", "ivo"}});

    const std::vector<std::string> updateColumns = {"Email",   "FirstName",    "LastName",
                                                    "Enabled", "TempPassword", "IsIdpUser"};
    struct Case {
        const char *command;
        SheetTable book;
        int exitCode;
        const char *preview;
        const char *undoCommand;
        const char *undoSheet;
        std::vector<std::string> lost; // members a re-created user cannot get back
        bool blankIdpNames = false;    // an empty idpUsername comes back as "nan", as the Read me says
    };
    const std::vector<Case> cases = {
        {"create",
         SheetTable(kCreateColumns,
                    {createRow("undo-new1@example.com"),
                     {text("undo-new2@example.com"), text("Nia"), text("Obi"), text(R"(["USER"])"), text("[]"),
                      boolean(true), boolean(false), boolean(true), text("nobi"), kEmpty},
                     createRow("undo-taken@example.com")},
                    "CreateUser"),
         1,
         "Create User Preview.xlsx",
         "delete",
         "DeleteUser",
         {}},
        {"update",
         SheetTable(updateColumns,
                    {{text("undo-ida@example.com"), text("Idaline"), text("Pohl"), boolean(true), boolean(false),
                      boolean(true)},
                     {text("undo-max@example.com"), text("Max"), text("Roe-Smith"), boolean(false), boolean(false),
                      boolean(true)},
                     {text("undo-ida@example.com"), text("Ida"), text("Pohl-Berg"), boolean(true), boolean(false),
                      boolean(true)},
                     {text("undo-nobody@example.com"), text("No"), text("Body"), boolean(true), boolean(false),
                      boolean(true)}},
                    "UpdateUser"),
         1,
         "Update User Preview.xlsx",
         "update",
         "UpdateUser",
         {}},
        {"delete",
         SheetTable({"UserID"},
                    {{text("undo-ann@example.com")}, {text("undo-idp@example.com")}, {text("undo-nobody@example.com")}},
                    "DeleteUser"),
         1,
         "Delete User Preview.xlsx",
         "create",
         "CreateUser",
         {"id", "createdAt", "lastLoginAt", "locked"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        writeSheet(c.book, dir.file("book.xlsx").string(), c.book.sheetName());
        std::set<std::string> named;
        for (std::size_t row = 0; row < c.book.rowCount(); ++row)
            named.insert(c.book.cell(c.book.columnNames().front(), row).cellText());
        const auto before = searchedUsers(*sim);

        Result result = run(launch({c.command, "--preview", "book.xlsx"}));
        ASSERT_EQ(result.status, 0) << result.err;
        result = run(launch({c.command, "book.xlsx"}));
        EXPECT_EQ(result.status, c.exitCode) << result.err;
        if (c.blankIdpNames) {
            const std::vector<std::string> readMe = column(readSheet(dir.file(c.preview).string(), "Read me"), "Note");
            EXPECT_TRUE(std::any_of(readMe.begin(), readMe.end(), [](const std::string &note) {
                return note.find("come back with the IdpUsername \"nan\"") != std::string::npos;
            }));
        }
        makeUndoBook(dir.file(c.preview), c.undoSheet, kRowPassword);
        result = run(launch({c.undoCommand, "undo.xlsx"}));
        EXPECT_EQ(result.status, 0) << result.err;

        const auto after = searchedUsers(*sim);
        for (const std::string &name : named) {
            SCOPED_TRACE(name);
            const auto was = before.find(name);
            const auto is = after.find(name);
            ASSERT_EQ(was == before.end(), is == after.end()) << "present before: " << (was != before.end());
            if (was == before.end())
                continue;
            for (const auto &[member, value] : was->second.items()) {
                if (std::find(c.lost.begin(), c.lost.end(), member) != c.lost.end())
                    continue;
                const bool blankIdpName = c.blankIdpNames && member == "idpUsername" && value == "";
                EXPECT_EQ(is->second.value(member, nlohmann::json()), blankIdpName ? nlohmann::json("nan") : value)
                    << member;
            }
        }
        expectNoSecretsAround(result, dir.path());
    }
}

// Sync Users against a simulator of its own: every user of it is the sync's to keep, disable or delete.
class SyncCli : public Cli {
protected:
    void SetUp() override {
        sync = startOperationsSimulator();
        sync->addUser({{"username", "same@example.com"},
                       {"firstName", "Ann"},
                       {"lastName", "Lee"},
                       {"roles", {"Admin"}},
                       {"deviceGroups", {"Lab A"}},
                       {"isIdpUser", false}});
        sync->addUser({{"username", "moved@example.com"},
                       {"firstName", "Bo"},
                       {"lastName", "Old"},
                       {"roles", {"USER"}},
                       {"deviceGroups", {"Lab A"}}});
        sync->addUser({{"username", "gone@example.com"},
                       {"firstName", "Cy"},
                       {"lastName", "Gone"},
                       {"roles", {"USER"}},
                       {"lastLoginAt", 1678000000000LL}});
        sync->addUser({{"username", "left@example.com"},
                       {"firstName", "Di"},
                       {"lastName", "Left"},
                       {"isIdpUser", true},
                       {"idpUsername", "dleft"},
                       {"deviceGroups", {"Lab B"}}});
    }
    Launch syncLaunch(QStringList arguments) const {
        Launch l = launch(std::move(arguments));
        l.simulator = sync.get();
        return l;
    }
    // same@ as the cloud has it (but for its roles), moved@ with a new last name, new@ not yet in the cloud.
    void writeRoster(const std::string &name = "roster.xlsx") const {
        SheetTable::Row moved = createRow("moved@example.com", R"(["USER"])");
        moved[1] = text("Bo");
        moved[2] = text("New");
        writeSheet(SheetTable(kCreateColumns,
                              {createRow("same@example.com", R"(["USER"])"), moved, createRow("new@example.com")}),
                   dir.file(name).string(), "SyncUsers");
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> sent;
        for (const RecordedRequest &request : sync->requests())
            if (request.method != "GET")
                sent.push_back(request.method + " " + request.target.substr(request.target.find("/api")));
        return sent;
    }
    std::unique_ptr<CloudSimulator> sync;
};

TEST_F(SyncCli, RosterCreatesUpdatesLeavesAloneAndKeepsDisablesOrDeletesTheAbsent) {
    struct Case {
        const char *absent;
        std::vector<std::string> sent; // the simulator's record of what changed, in order
    };
    const std::vector<Case> cases = {
        {"keep", {"POST /api/v1/users", "PATCH /api/v1/users"}},
        {"disable", {"POST /api/v1/users", "PATCH /api/v1/users", "PATCH /api/v1/users", "PATCH /api/v1/users"}},
        {"delete",
         {"POST /api/v1/users", "PATCH /api/v1/users", "DELETE /api/v1/users?username=gone%40example.com",
          "DELETE /api/v1/users?username=left%40example.com"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.absent);
        SetUp();
        fs::remove(dir.file("Sync User Log.xlsx"));
        writeRoster();
        // The preview alone changes nothing; its counts and its JSON lines.
        Result result = run(syncLaunch({"sync", "roster.xlsx", "--absent", c.absent, "--json"}));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(methods().empty());
        const SheetTable preview = readSheet(dir.file("Sync User Preview.xlsx").string(), "Preview");
        const std::string removal = std::string(c.absent) == "keep" ? "keep" : c.absent;
        EXPECT_EQ(column(preview, "Action"),
                  (std::vector<std::string>{"leave alone", "update", "create", removal, removal}));
        EXPECT_EQ(column(preview, "Changes")[0],
                  "roles differ: Admin in the cloud, USER in the roster; not changed by Sync");
        std::vector<nlohmann::json> lines = jsonLines(result.out);
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const nlohmann::json &line) { return line["type"] == "page"; }),
                    lines.end());
        ASSERT_EQ(lines.size(), 6u) << result.out;
        EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"type":"sync","sheetRow":3,"user":"moved@example.com",
            "action":"update","changes":"LastName: Old → New; password set"})"));
        EXPECT_TRUE(lines[3]["sheetRow"].is_null());
        EXPECT_EQ(lines[5]["counts"]["create"], 1);
        EXPECT_EQ(lines[5]["counts"]["leaveAlone"], 1);
        EXPECT_EQ(lines[5]["preview"], "Sync User Preview.xlsx");

        // Two removals in a cloud of four users are past a tenth of it: applied only when confirmed exactly.
        const bool removes = std::string(c.absent) != "keep";
        if (removes) {
            result = run(syncLaunch({"sync", "roster.xlsx", "--absent", c.absent, "--apply"}));
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_NE(result.err.find("--confirm-removals 2"), std::string::npos) << result.err;
            result =
                run(syncLaunch({"sync", "roster.xlsx", "--absent", c.absent, "--apply", "--confirm-removals", "3"}));
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_NE(result.err.find("would disable or delete 2 users, not 3"), std::string::npos) << result.err;
            EXPECT_TRUE(methods().empty());
            EXPECT_FALSE(fs::exists(dir.file("Sync User Log.xlsx")));
        }
        sync->clearRequests();
        QStringList apply = {"sync", "roster.xlsx", "--absent", c.absent, "--apply", "--jobs", "1"};
        if (removes)
            apply << "--confirm-removals"
                  << "2";
        result = run(syncLaunch(apply));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(methods(), c.sent);
        // The users were read once, before anything changed.
        const std::vector<RecordedRequest> requests = sync->requests();
        EXPECT_EQ(
            std::count_if(requests.begin(), requests.end(), [](const RecordedRequest &r) { return r.method == "GET"; }),
            1);
        EXPECT_EQ(sync->user("moved@example.com")->at("lastName"), "New");
        EXPECT_EQ(sync->user("new@example.com")->at("firstName"), "Ann");
        EXPECT_EQ(sync->user("same@example.com")->at("roles"), nlohmann::ordered_json({"Admin"}));
        for (const char *absent : {"gone@example.com", "left@example.com"}) {
            const auto user = sync->user(absent);
            EXPECT_EQ(user.has_value(), std::string(c.absent) != "delete") << absent;
            if (user) {
                EXPECT_EQ(user->at("enabled"), std::string(c.absent) == "keep") << absent;
                EXPECT_EQ(user->at("firstName"), std::string(absent) == "gone@example.com" ? "Cy" : "Di");
            }
        }
        const std::string log = dir.file("Sync User Log.xlsx").string();
        const SheetTable logSheet = readSheet(log, "SyncUsers");
        EXPECT_EQ(logSheet.columnNames(),
                  (std::vector<std::string>{"Sheet Row", "User", "Action", "Status", "Message"}));
        EXPECT_EQ(column(logSheet, "Status"), std::vector<std::string>(c.sent.size(), "Success"));
        EXPECT_EQ(column(readSheet(log, "Undo"), "Action").back(), "delete");
        expectNoSecretsAround(result, dir.path());
    }
}

// The log's Undo sheet fed back puts the users back as the search showed them, less what its Read me names.
TEST_F(SyncCli, UndoOfASyncFedBackRestoresTheUsers) {
    writeRoster();
    const std::map<std::string, nlohmann::json> before = searchedUsers(*sync);
    Result result = run(syncLaunch({"sync", "roster.xlsx", "--absent", "delete", "--apply", "--max-removals", "2"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(sync->user("gone@example.com"));

    // Sent as it stands, the placeholder password of the re-created user is refused before anything is sent.
    SheetTable undo = readSheet(dir.file("Sync User Log.xlsx").string(), "Undo");
    writeSheet(undo, dir.file("undo.xlsx").string(), "Undo");
    sync->clearRequests();
    result = run(syncLaunch({"sync-undo", "undo.xlsx", "--max-removals", "2"}));
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find("still holds REPLACE-with-a-password"), std::string::npos) << result.err;
    EXPECT_TRUE(methods().empty());

    std::vector<CellValue> passwords;
    for (std::size_t row = 0; row < undo.rowCount(); ++row)
        passwords.push_back(undo.cell("Password", row).cellText() == kPasswordPlaceholder ? text(kRowPassword)
                                                                                          : undo.cell("Password", row));
    undo.setColumn("Password", passwords);
    writeSheet(undo, dir.file("undo.xlsx").string(), "Undo");
    // One delete (the user the sync made) is within the fixed limit.
    result = run(syncLaunch({"sync-undo", "undo.xlsx"}));
    ASSERT_EQ(result.status, 0) << result.err;
    const std::map<std::string, nlohmann::json> after = searchedUsers(*sync);
    ASSERT_EQ(after.size(), before.size());
    for (const auto &[name, was] : before) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.count(name));
        const bool recreated = name == "gone@example.com" || name == "left@example.com";
        for (const auto &[member, value] : was.items()) {
            if (recreated && (member == "id" || member == "createdAt" || member == "lastLoginAt" || member == "locked"))
                continue;
            // The Read me says so: an empty IdpUsername cannot stand in a cell and comes back "nan".
            if (recreated && member == "idpUsername" && value == "") {
                EXPECT_EQ(after.at(name).at(member), "nan");
            } else {
                EXPECT_EQ(after.at(name).at(member), value) << member;
            }
        }
    }
    const std::vector<std::string> readMe =
        column(readSheet(dir.file("Sync User Preview.xlsx").string(), "Read me"), "Note");
    EXPECT_TRUE(std::any_of(readMe.begin(), readMe.end(), [](const std::string &note) {
        return note.find("the last login, whether the account was locked") != std::string::npos;
    }));
    EXPECT_TRUE(std::any_of(readMe.begin(), readMe.end(), [](const std::string &note) {
        return note.find("comes back with the IdpUsername \"nan\"") != std::string::npos;
    }));
    expectNoSecretsAround(result, dir.path());
}

// Through the batch's own path: four at once against a cloud that asks every third request to wait, each action
// acted on once, the log in the order of the actions.
TEST_F(SyncCli, BusyCloudAtFourJobsActsOnEachActionOnce) {
    CloudSimulatorOptions options;
    options.token = kTestToken;
    options.busyEvery = 3;
    sync = startTestSimulator(options);
    std::vector<SheetTable::Row> roster;
    for (int n = 1; n <= 12; ++n) {
        const std::string name = "busy" + std::to_string(n) + "@example.com";
        if (n % 2)
            sync->addUser({{"username", name}, {"firstName", "Old"}, {"lastName", "Lee"}, {"roles", {"Admin"}}});
        roster.push_back(createRow(name));
    }
    for (int n = 1; n <= 5; ++n)
        sync->addUser({{"username", "leaver" + std::to_string(n) + "@example.com"}});
    writeSheet(SheetTable(kCreateColumns, roster), dir.file("roster.xlsx").string(), "SyncUsers");
    const Result result = run(
        syncLaunch({"sync", "roster.xlsx", "--absent", "delete", "--apply", "--jobs", "4", "--confirm-removals", "5"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, int> acted;
    for (const RecordedRequest &request : sync->requests())
        if (request.method != "GET" && request.status != 503)
            ++acted[request.method];
    EXPECT_EQ(acted, (std::map<std::string, int>{{"POST", 6}, {"PATCH", 6}, {"DELETE", 5}}));
    EXPECT_EQ(sync->users().size(), 12u);
    const SheetTable log = readSheet(dir.file("Sync User Log.xlsx").string(), "SyncUsers");
    std::vector<std::string> actions = column(log, "Action");
    EXPECT_TRUE(std::is_sorted(actions.begin(), actions.end(), [](const std::string &a, const std::string &b) {
        const auto phase = [](const std::string &action) {
            return action == "create" ? 0 : action == "update" ? 1 : 2;
        };
        return phase(a) < phase(b);
    }));
    EXPECT_EQ(column(log, "Status"), std::vector<std::string>(17, "Success"));
    EXPECT_EQ(readSheet(dir.file("Sync User Log.xlsx").string(), "Undo").rowCount(), 17u);
}

// Hostile and empty rosters: a fault list by sheet row and nothing sent; a header only removes nobody.
TEST_F(SyncCli, HostileAndEmptyRostersRemoveNobody) {
    writeSheet(SheetTable(kCreateColumns, {}), dir.file("empty.xlsx").string(), "SyncUsers");
    Result result = run(syncLaunch({"sync", "empty.xlsx", "--absent", "delete", "--apply"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(methods().empty());
    EXPECT_EQ(sync->users().size(), 4u);
    fs::remove(dir.file("Sync User Log.xlsx"));
    fs::remove(dir.file("Sync User Preview.xlsx"));
    sync->clearRequests();

    // The roster's own faults before any request, every one by its sheet row.
    writeSheet(SheetTable(kCreateColumns, {createRow("a@example.com"), createRow("A@example.com"),
                                           createRow("a@example.com"), createRow("b@example.com", "not json")}),
               dir.file("bad.xlsx").string(), "SyncUsers");
    result = run(syncLaunch({"sync", "bad.xlsx", "--absent", "delete", "--apply", "--confirm-removals", "4"}));
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find("Sheet row 5, column \"Roles\""), std::string::npos) << result.err;
    writeSheet(SheetTable(kCreateColumns,
                          {createRow("a@example.com"), createRow("A@example.com"), createRow("a@example.com")}),
               dir.file("bad.xlsx").string(), "SyncUsers");
    result = run(syncLaunch({"sync", "bad.xlsx", "--absent", "delete", "--apply", "--confirm-removals", "4"}));
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find("Sheet row 3, column \"Email\": names the user of sheet row 2 in other letter case"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Sheet row 4, column \"Email\": names the same user as sheet row 2"), std::string::npos)
        << result.err;
    EXPECT_TRUE(sync->requests().empty());
    // Found once the users are read: a row that would make a second account of a cloud user.
    writeSheet(SheetTable(kCreateColumns, {createRow("a@example.com"), createRow("SAME@example.com")}),
               dir.file("bad.xlsx").string(), "SyncUsers");
    result = run(syncLaunch({"sync", "bad.xlsx", "--absent", "delete", "--apply", "--confirm-removals", "4"}));
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find("Sheet row 3, column \"Email\": the cloud has \"same@example.com\""), std::string::npos)
        << result.err;
    EXPECT_TRUE(methods().empty());
    EXPECT_FALSE(fs::exists(dir.file("Sync User Log.xlsx")));
    EXPECT_FALSE(fs::exists(dir.file("Sync User Preview.xlsx")));

    // A refused token while the users are read: nothing written, nothing sent.
    writeRoster();
    sync->setTokenState(TokenState::Expired);
    result = run(syncLaunch({"sync", "roster.xlsx", "--absent", "delete", "--apply", "--confirm-removals", "2"}));
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_TRUE(methods().empty());
    EXPECT_FALSE(fs::exists(dir.file("Sync User Preview.xlsx")));
    EXPECT_FALSE(fs::exists(dir.file("Sync User Log.xlsx")));
    sync->setTokenState(TokenState::Valid);

    for (const QStringList &wrong :
         {QStringList{"sync", "bad.xlsx", "--absent", "purge"}, QStringList{"sync", "bad.xlsx", "--max-removals", "-1"},
          QStringList{"sync", "bad.xlsx", "--confirm-removals", "2"}, QStringList{"create", "bad.xlsx", "--apply"},
          QStringList{"sync-undo", "bad.xlsx", "--absent", "keep"}})
        EXPECT_EQ(run(syncLaunch(wrong)).status, 2) << wrong.join(' ').toStdString();
}

// A reader of the JSON lines that stops early does not cost the log.
TEST_F(Cli, ClosedOutputDoesNotStopTheBatch) {
    writeCreateBook(dir.file("book.xlsx"), 30, {}, "piped");
    Launch piped = launch({});
    piped.arguments = QStringList{"-c", QString("'%1' create book.xlsx --json --cloud acme | head -c 1 >/dev/null; "
                                                "exit ${PIPESTATUS[0]}")
                                            .arg(TESSARON_TEST_CLI)};
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TESSARON_TOKEN", kTestToken);
    environment.insert("TESSARON_TEST_CA_FILE", QString::fromStdString(serviceTestFile("ca.pem")));
    environment.insert("TESSARON_TEST_CONNECT_TO", QString::fromStdString(sim->connectTo().front()));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QString::fromStdString(dir.path().string()));
    process.start("bash", piped.arguments);
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser").rowCount(), 30u);
}

// Every other status: the token refused or expired, the service out of reach, a workbook that cannot be read.
TEST_F(Cli, ExitStatusesForEachEnding) {
    writeCreateBook(dir.file("book.xlsx"), 4, {}, "status");
    // One request at a time: the first refusal leaves the second row unsent.
    Launch wrongToken = launch({"create", "book.xlsx", "--jobs", "1"});
    wrongToken.environment["TESSARON_TOKEN"] = "not-the-token";
    Result result = run(wrongToken);
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.err.find("Wrong Security Token. Please try with new SecurityToken"), std::string::npos);
    EXPECT_EQ(column(readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser"), "Status")[1], "Not sent");

    sim->setTokenState(TokenState::Expired);
    result = run(launch({"export-users", "users.xlsx"}));
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.err.find("Your SecurityToken is expired"), std::string::npos) << result.err;
    sim->setTokenState(TokenState::Valid);

    Launch nowhere = launch({"create", "book.xlsx", "--json"});
    nowhere.simulator = nullptr;
    nowhere.environment["TESSARON_TEST_CA_FILE"] = serviceTestFile("ca.pem");
    nowhere.environment["TESSARON_TEST_CONNECT_TO"] = "::127.0.0.1:1";
    result = run(nowhere);
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_NE(result.err.find("could not be reached"), std::string::npos) << result.err;
    EXPECT_NE(readFile(dir.file("info.log")).find("Exception occurred"), std::string::npos);
    nowhere.arguments = QStringList{"export-devices", "devices.xlsx", "--cloud", "acme"};
    EXPECT_EQ(run(nowhere).status, 5);
    EXPECT_FALSE(fs::exists(dir.file("devices.xlsx")));

    result = run(launch({"create", "missing.xlsx"}));
    EXPECT_EQ(result.status, 6);
    fs::create_directory(dir.file("a folder.xlsx"));
    EXPECT_EQ(run(launch({"export-devices", "a folder.xlsx"})).status, 6);

    writeCreateBook(dir.file("faulty.xlsx"), 1, {createRow("a@example.com", "[open")});
    sim->clearRequests();
    result = run(launch({"create", "faulty.xlsx"}));
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("Sheet row 3, column \"Roles\""), std::string::npos) << result.err;
    EXPECT_TRUE(sim->requests().empty());
}

// A busy cloud, limited in rate and answering some requests 503: the batch waits when asked, every row ends as
// "Success", each user is created once, and every pause is a JSON line; an export pages through the same way.
TEST_F(Cli, BusyCloudIsWaitedForAndNoRequestActsTwice) {
    CloudSimulatorOptions options;
    options.token = kTestToken;
    options.rateLimit = 2;
    options.busyEvery = 7;
    std::unique_ptr<CloudSimulator> busy = startTestSimulator(options);
    writeCreateBook(dir.file("book.xlsx"), 12, {}, "busy");
    Launch batch = launch({"create", "book.xlsx", "--json"});
    batch.simulator = busy.get();
    const Result result = run(batch);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(column(readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser"), "Status"),
              std::vector<std::string>(12, "Success"));

    std::map<std::string, int> created;
    std::set<int> pushedBackWith;
    for (const RecordedRequest &request : busy->requests()) {
        if (request.pushedBack)
            pushedBackWith.insert(request.status);
        else
            created[nlohmann::json::parse(request.body)["username"].get<std::string>()] += 1;
    }
    EXPECT_EQ(created.size(), 12u);
    for (const auto &[user, times] : created)
        EXPECT_EQ(times, 1) << user;
    EXPECT_EQ(pushedBackWith, (std::set<int>{429, 503}));

    std::size_t pauses = 0;
    for (const nlohmann::json &line : jsonLines(result.out)) {
        if (line["type"] != "pause")
            continue;
        ++pauses;
        EXPECT_TRUE(line["httpStatus"] == 429 || line["httpStatus"] == 503) << line;
        EXPECT_EQ(line["waitSeconds"], 1.0) << line; // as Retry-After named it
        EXPECT_GE(line["sheetRow"].get<int>(), 2);
    }
    EXPECT_EQ(pauses, busy->requests().size() - 12);
    EXPECT_NE(readFile(dir.file("info.log")).find("The cloud asked to wait"), std::string::npos);

    // The users export: 112 users over three pages, some of them asked for twice.
    for (int n = 0; n < 100; ++n)
        busy->addUser({{"username", "listed" + std::to_string(n) + "@example.com"}});
    Launch exportRun = launch({"export-users", "users.xlsx"});
    exportRun.simulator = busy.get();
    const Result exported = run(exportRun);
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(readSheet(dir.file("users.xlsx").string(), "Users List").rowCount(), 112u);
}

// The first SIGINT finishes the rows under way and writes the log with the rest "Not sent"; meanwhile a second run
// on the same log is refused, naming the first. SIGHUP and SIGQUIT stop as SIGINT does; a second stop gives up the
// requests under way at once, and still writes the log; each signal has its exit status.
TEST_F(Cli, SignalsStopABatchAndTheLockKeepsASecondRunOut) {
    CloudSimulatorOptions options;
    options.token = kTestToken;
    options.latency = std::chrono::milliseconds(150);
    std::unique_ptr<CloudSimulator> slow = startTestSimulator(options);
    writeCreateBook(dir.file("book.xlsx"), 40);
    Launch batch = launch({"create", "book.xlsx", "--json"});
    batch.simulator = slow.get();

    QProcess first;
    start(first, batch);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slow->requests().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(slow->requests().size(), 3u);

    const Result second = run(batch);
    EXPECT_EQ(second.status, 6);
    EXPECT_NE(second.err.find("Create User Log.xlsx is being written by process " + std::to_string(first.processId())),
              std::string::npos)
        << second.err;

    ::kill(static_cast<pid_t>(first.processId()), SIGINT);
    const Result stopped = finish(first);
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    const std::size_t sent = slow->requests().size();
    EXPECT_LT(sent, 40u);
    const SheetTable log = readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser");
    ASSERT_EQ(log.rowCount(), 40u);
    for (std::size_t row = 0; row < 40; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(log.cell("Status", row).cellText(), row < sent ? "Success" : "Not sent");
        if (row >= sent) {
            EXPECT_EQ(log.cell("Message", row).cellText(), "Not sent: stopped by a signal");
        }
    }
    const std::vector<nlohmann::json> lines = jsonLines(stopped.out);
    ASSERT_EQ(lines.size(), 41u);
    EXPECT_EQ(lines.back()["exitCode"], 130);
    EXPECT_EQ(lines.back()["notSent"], 40 - sent);

    // A terminal closed, a dropped session: SIGHUP and SIGQUIT stop as SIGINT does, each with its own status.
    for (const auto &[number, status] : {std::pair<int, int>{SIGHUP, 129}, {SIGQUIT, 131}}) {
        SCOPED_TRACE(number);
        fs::remove(dir.file("Create User Log.xlsx"));
        slow->clearRequests();
        QProcess hungUp;
        start(hungUp, batch);
        waitForState([&] { return slow->requests().size() >= 3; }, "three requests sent");
        ::kill(static_cast<pid_t>(hungUp.processId()), number);
        const Result result = finish(hungUp);
        EXPECT_EQ(result.status, status) << result.err;
        EXPECT_EQ(readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser").rowCount(), 40u);
        const std::vector<nlohmann::json> rows = jsonLines(result.out);
        ASSERT_EQ(rows.size(), 41u) << result.out; // every row, and the summary
        EXPECT_EQ(rows.back()["exitCode"], status);
        EXPECT_FALSE(fs::exists(dir.file(".Create User Log.xlsx.lock")));
        EXPECT_NE(result.err.find("tessaron: stopped by a signal. Finished: "), std::string::npos) << result.err;
    }

    // Twice against a cloud that never answers: at once, the requests under way logged as sent without an answer.
    fs::remove(dir.file("Create User Log.xlsx"));
    slow->clearRequests();
    ScriptedAnswer silent;
    silent.delay = std::chrono::seconds(50);
    slow->answerPath("/api/v1/users", silent);
    QProcess impatient;
    start(impatient, batch);
    impatient.setReadChannel(QProcess::StandardError);
    waitForState([&] { return slow->requests().size() >= 4; }, "four requests under way");
    ::kill(static_cast<pid_t>(impatient.processId()), SIGINT);
    waitForState(
        [&] {
            impatient.waitForReadyRead(100);
            return impatient.peek(1 << 16).contains("stopping after the requests under way");
        },
        "the first stop seen");
    ::kill(static_cast<pid_t>(impatient.processId()), SIGINT);
    const auto asked = std::chrono::steady_clock::now();
    const Result urgent = finish(impatient);
    EXPECT_EQ(urgent.status, 130) << urgent.err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    const SheetTable urgentLog = readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser");
    ASSERT_EQ(urgentLog.rowCount(), 40u);
    for (std::size_t row = 0; row < 40; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(urgentLog.cell("Status", row).cellText(), row < 4 ? "Failed" : "Not sent");
        if (row < 4) {
            EXPECT_EQ(urgentLog.cell("Message", row).cellText(),
                      "No answer came before the stop was asked for again (stopped by a signal); the request was "
                      "given up. The cloud may have acted on it: look the user up before sending this row again");
        }
    }
    EXPECT_EQ(jsonLines(urgent.out).size(), 41u);

    // Once, one request at a time: the request under way gets ten seconds more, then it is given up.
    fs::remove(dir.file("Create User Log.xlsx"));
    slow->clearRequests();
    Launch one = batch;
    one.arguments << "--jobs"
                  << "1";
    QProcess patient;
    start(patient, one);
    waitForState([&] { return slow->requests().size() >= 1; }, "the first request under way");
    ::kill(static_cast<pid_t>(patient.processId()), SIGTERM);
    const auto stoppedAt = std::chrono::steady_clock::now();
    const Result graced = finish(patient);
    EXPECT_EQ(graced.status, 143) << graced.err;
    EXPECT_GE(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(9));
    EXPECT_EQ(slow->requests().size(), 1u);
    const SheetTable gracedLog = readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser");
    EXPECT_EQ(gracedLog.cell("Status", 0).cellText(), "Failed");
    EXPECT_EQ(gracedLog.cell("Message", 0).cellText().rfind("No answer came within 10 seconds after the stop", 0), 0u)
        << gracedLog.cell("Message", 0).cellText();
    EXPECT_EQ(gracedLog.cell("Status", 39).cellText(), "Not sent");
    EXPECT_NE(graced.err.find("Finished: 0 succeeded, 1 failed, 39 not sent. Log: Create User Log.xlsx"),
              std::string::npos)
        << graced.err;

    // A killed export: nothing written, no temporary file left.
    slow->answerPath("/api/v1/users/search", silent);
    slow->clearRequests();
    Launch exportRun = launch({"export-users", "users.xlsx"});
    exportRun.simulator = slow.get();
    QProcess exporting;
    start(exporting, exportRun);
    exporting.setReadChannel(QProcess::StandardError);
    waitForState([&] { return slow->requests().size() >= 1; }, "the first page asked for");
    ::kill(static_cast<pid_t>(exporting.processId()), SIGTERM);
    waitForState(
        [&] {
            exporting.waitForReadyRead(100);
            return exporting.peek(1 << 16).contains("stopping after the requests under way");
        },
        "the first stop seen");
    ::kill(static_cast<pid_t>(exporting.processId()), SIGTERM);
    EXPECT_EQ(finish(exporting).status, 143);
    for (const fs::directory_entry &entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().rfind(".users.xlsx.", 0), std::string::npos) << entry.path();
    EXPECT_FALSE(fs::exists(dir.file("users.xlsx")));
    slow->clearScripts();

    // The lock went with the process: the next run goes ahead.
    writeCreateBook(dir.file("one.xlsx"), 1, {}, "after-signal");
    Launch next = launch({"create", "one.xlsx"});
    EXPECT_EQ(run(next).status, 0);
    EXPECT_FALSE(fs::exists(dir.file(".Create User Log.xlsx.lock")));
}

// A log that could not be written stops the batch before its first request, naming the file and why.
TEST_F(Cli, LogThatCannotBeWrittenSendsNothing) {
    writeCreateBook(dir.file("book.xlsx"), 3, {}, "unsent");
    fs::create_directory(dir.file("Create User Log.xlsx"));
    std::ofstream(dir.file("not a folder")) << "a file";
    const struct {
        QStringList arguments;
        std::string why;
    } cases[] = {
        {{"create", "book.xlsx"},
         "Cannot write workbook 'Create User Log.xlsx': a folder of that name is in the way. Nothing was sent"},
        {{"create", "book.xlsx", "--log", "not a folder/log.xlsx"},
         "not a folder/log.xlsx cannot be written: the lock file not a folder/.log.xlsx.lock could not be opened: Not "
         "a directory. Nothing was sent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        sim->clearRequests();
        const Result result = run(launch(c.arguments));
        EXPECT_EQ(result.status, 6);
        EXPECT_NE(result.err.find(c.why), std::string::npos) << result.err;
        EXPECT_TRUE(sim->requests().empty());
    }
    EXPECT_TRUE(fs::is_directory(dir.file("Create User Log.xlsx")));
}

// A log that cannot be written at the end (a folder took its place while the batch ran): every row's outcome is in a
// CSV file beside it, which standard error, info.log and the JSON summary name; exit status 6.
TEST_F(Cli, LogThatFailsAtTheEndLeavesACsvRecord) {
    CloudSimulatorOptions options;
    options.token = kTestToken;
    options.latency = std::chrono::milliseconds(100);
    std::unique_ptr<CloudSimulator> slow = startTestSimulator(options);
    writeCreateBook(dir.file("book.xlsx"), 6, {}, "record");
    Launch batch = launch({"create", "book.xlsx", "--json", "--jobs", "1"});
    batch.simulator = slow.get();
    QProcess process;
    start(process, batch);
    waitForState([&] { return !slow->requests().empty(); }, "the first request");
    fs::create_directory(dir.file("Create User Log.xlsx"));
    const Result result = finish(process);
    EXPECT_EQ(result.status, 6) << result.err;
    const fs::path record = dir.file("Create User Log.csv");
    const std::string csv = readFile(record);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7) << csv;
    EXPECT_NE(csv.find("\"record6@example.com\",\"Ann\",\"Lee\""), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"\",\"Success\",\"Success\"\r\n"), std::string::npos) << csv; // the password empty
    const std::string where = "The outcome of every row is in Create User Log.csv instead";
    EXPECT_NE(result.err.find(where), std::string::npos) << result.err;
    EXPECT_NE(readFile(dir.file("info.log")).find(where), std::string::npos);
    const std::vector<nlohmann::json> lines = jsonLines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["record"], "Create User Log.csv");
    EXPECT_TRUE(lines.back()["log"].is_null());
    fs::remove(dir.file("Create User Log.xlsx"));
    expectNoSecretsAround(result, dir.path());
    EXPECT_EQ(csv.find(kRowPassword), std::string::npos);
}

// Eight requests at once against a distant cloud: the same log, cell by cell, as one at a time; rows reported as
// they finish, each with its sheet row; a token refusal lets the requests under way finish and sends nothing more.
TEST_F(Cli, JobsKeepTheLogOfOneAtATime) {
    std::vector<SheetTable::Row> extra;
    for (const char *user : {"twice@example.com", "taken@example.com", "twice@example.com", "thrice@example.com",
                             "thrice@example.com", "thrice@example.com"})
        extra.push_back(createRow(user));
    writeCreateBook(dir.file("book.xlsx"), 30, std::move(extra), "jobs");
    CloudSimulatorOptions options;
    options.token = kTestToken;
    options.latency = std::chrono::milliseconds(100);

    std::vector<SheetTable> logs;
    for (const char *jobs : {"1", "8"}) {
        SCOPED_TRACE(jobs);
        std::unique_ptr<CloudSimulator> far = startTestSimulator(options);
        far->addUser({{"username", "taken@example.com"}});
        const fs::path folder = dir.file(std::string("jobs-") + jobs);
        fs::create_directory(folder);
        Launch batch =
            launch({"create", QString::fromStdString(dir.file("book.xlsx").string()), "--json", "--jobs", jobs});
        batch.simulator = far.get();
        batch.folder = folder;
        const Result result = run(batch);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(far->requests().size(), 36u);
        logs.push_back(readSheet((folder / "Create User Log.xlsx").string(), "CreateUser"));
        const std::vector<std::string> statuses = column(logs.back(), "Status");
        const std::vector<std::string> messages = column(logs.back(), "Message");
        const std::vector<nlohmann::json> lines = jsonLines(result.out);
        ASSERT_EQ(lines.size(), 37u) << result.out;
        std::set<int> sheetRows;
        for (std::size_t i = 0; i < 36; ++i) {
            const nlohmann::json &line = lines[i];
            ASSERT_EQ(line["type"], "row") << line;
            const int sheetRow = line["sheetRow"];
            ASSERT_TRUE(sheetRow >= 2 && sheetRow <= 37) << line;
            sheetRows.insert(sheetRow);
            EXPECT_EQ(line["status"], statuses[sheetRow - 2]) << line;
            EXPECT_EQ(line["message"], messages[sheetRow - 2]) << line;
        }
        EXPECT_EQ(sheetRows.size(), 36u);
        EXPECT_EQ(lines.back()["succeeded"], 32);
        expectNoSecretsAround(result, folder);
    }
    ASSERT_EQ(logs[0].columnNames(), logs[1].columnNames());
    ASSERT_EQ(logs[0].rowCount(), logs[1].rowCount());
    for (std::size_t row = 0; row < logs[0].rowCount(); ++row)
        for (const std::string &name : logs[0].columnNames()) {
            const CellValue &a = logs[0].cell(name, row), &b = logs[1].cell(name, row);
            EXPECT_EQ(a.kind(), b.kind()) << name << " row " << row;
            EXPECT_EQ(a.cellText(), b.cellText()) << name << " row " << row;
        }
    // The user's first row created the account, the later ones found it there.
    EXPECT_EQ(column(logs[1], "Status")[30], "Success");
    EXPECT_EQ(column(logs[1], "Status")[32], "Failed");
    EXPECT_EQ(column(logs[1], "Status")[33], "Success");

    // The sixth answer refuses the token while other requests are under way.
    std::unique_ptr<CloudSimulator> far = startTestSimulator(options);
    ScriptedAnswer accepted, refusal;
    accepted.body = "{}";
    refusal.status = 401;
    refusal.body = R"({"error":"unauthorized","message":"bad credentials"})";
    for (int i = 0; i < 5; ++i)
        far->answerNext(accepted);
    far->answerNext(refusal);
    Launch batch = launch({"create", "book.xlsx", "--json", "--jobs", "8"});
    batch.simulator = far.get();
    const Result refused = run(batch);
    EXPECT_EQ(refused.status, 4) << refused.err;
    const SheetTable log = readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser");
    const std::vector<std::string> statuses = column(log, "Status");
    const std::size_t notSent = std::count(statuses.begin(), statuses.end(), "Not sent");
    EXPECT_EQ(far->requests().size(), 36 - notSent);
    // Those under way when the refusal came (seven at most) finished; nothing started after it.
    EXPECT_LE(far->requests().size(), 6u + 7u);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Failed"), 1);
    const std::size_t refusedRow = std::find(statuses.begin(), statuses.end(), "Failed") - statuses.begin();
    const std::vector<std::string> messages = column(log, "Message");
    for (std::size_t row = 0; row < 36; ++row)
        if (statuses[row] == "Not sent") {
            EXPECT_EQ(messages[row], "Not sent: the batch stopped at sheet row " + std::to_string(refusedRow + 2) +
                                         " because the security token was refused");
        }
    EXPECT_EQ(jsonLines(refused.out).size(), 37u);
}

TEST_F(Cli, KeptConnectionsSendEachRowOnceThroughClosesAndCuts) {
    // A cloud that closes each connection after four requests, and cuts two kept ones under a request it acted on:
    // once before its answer (libcurl alone would send that request again), once halfway through the answer.
    CloudSimulatorOptions options;
    options.token = kTestToken;
    options.requestsPerConnection = 4;
    std::unique_ptr<CloudSimulator> closing = startTestSimulator(options);
    closing->cutNext(ConnectionCut::BeforeAnswer);
    closing->cutNext(ConnectionCut::InBody);
    writeCreateBook(dir.file("book.xlsx"), 40, {}, "kept");
    Launch batch = launch({"create", "book.xlsx", "--json", "--jobs", "4"});
    batch.simulator = closing.get();
    const Result result = run(batch);
    EXPECT_EQ(result.status, 1) << result.err;

    std::map<std::string, int> sent;
    std::set<std::string> cut;
    std::size_t reused = 0;
    for (const RecordedRequest &request : closing->requests()) {
        const std::string user = nlohmann::json::parse(request.body)["username"];
        sent[user] += 1;
        if (request.cut)
            cut.insert(user);
        reused += request.earlierOnConnection > 0;
        EXPECT_LT(request.earlierOnConnection, 4);
    }
    EXPECT_EQ(sent.size(), 40u);
    for (const auto &[user, times] : sent) {
        EXPECT_EQ(times, 1) << user;
        EXPECT_TRUE(closing->user(user).has_value()) << user;
    }
    EXPECT_EQ(cut.size(), 2u);
    EXPECT_GE(reused, 20u);

    // The two cut rows failed, as requests without an answer; every other row succeeded.
    const SheetTable log = readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser");
    for (std::size_t row = 0; row < log.rowCount(); ++row) {
        const std::string user = log.cell("Email", row).cellText();
        SCOPED_TRACE(user);
        EXPECT_EQ(log.cell("Status", row).cellText(), cut.count(user) ? "Failed" : "Success");
        if (cut.count(user)) {
            EXPECT_EQ(log.cell("Message", row).cellText(), "Please check the details entered and try again");
        }
    }
    EXPECT_NE(readFile(dir.file("info.log")).find("sent without an answer"), std::string::npos);
    expectNoSecretsAround(result, dir.path());

    // --fresh-connections: one connection per request, as from the window.
    std::unique_ptr<CloudSimulator> fresh = startTestSimulator(options);
    writeCreateBook(dir.file("fresh.xlsx"), 6, {}, "fresh");
    const Result freshRun = run([&] {
        Launch l = launch({"create", "fresh.xlsx", "--jobs", "2", "--fresh-connections"});
        l.simulator = fresh.get();
        return l;
    }());
    EXPECT_EQ(freshRun.status, 0) << freshRun.err;
    ASSERT_EQ(fresh->requests().size(), 6u);
    for (const RecordedRequest &request : fresh->requests())
        EXPECT_EQ(request.earlierOnConnection, 0);
}

// Sixteen senders meet refusals twice as long as what a row's answer keeps, the token check's phrase at their very
// end: the rows answered record the first 32,767 characters of their body, and the batch stops at the refused
// token although only the start of each body was kept.
TEST_F(Cli, LongRefusalsAtSixteenJobsKeepTheMessageAndTheTokenCheck) {
    writeCreateBook(dir.file("book.xlsx"), 24);
    std::string refusal = R"({"error":")";
    while (refusal.size() < (std::size_t(1) << 18))
        refusal += "D\xC3\xA9j\xC3\xA0 vu, ";
    sim->answerPath("/api/v1/users",
                    {400, refusal + R"(", "message": "bad credentials"})", "application/json", {}, {}});
    Launch batch = launch({"create", QString::fromStdString(dir.file("book.xlsx").string()), "--jobs", "16"});
    const Result result = run(batch);
    sim->clearScripts();
    EXPECT_EQ(result.status, 4) << result.err;

    // The first 32,767 characters, counted by their lead bytes.
    std::size_t end = 0;
    for (std::size_t characters = 0; characters < 32767; ++characters)
        for (++end; (static_cast<unsigned char>(refusal[end]) & 0xC0) == 0x80;)
            ++end;
    const std::string expected = refusal.substr(0, end);
    const SheetTable log = readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser");
    const std::vector<std::string> messages = column(log, "Message");
    const std::size_t recorded = static_cast<std::size_t>(std::count(messages.begin(), messages.end(), expected));
    // Rows under way when the batch stopped may end without an answer; the rest were not sent.
    EXPECT_GE(recorded, 1u);
    EXPECT_LE(recorded, sim->requests().size());
    EXPECT_LT(sim->requests().size(), 24u);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string()), 0);
}

TEST_F(Cli, ExportHeldByAnotherRunIsRefused) {
    std::string holder;
    const std::optional<TargetLock> lock = TargetLock::acquire(dir.file("users.xlsx").string(), holder);
    ASSERT_TRUE(lock) << holder;
    const Result result = run(launch({"export-users", "users.xlsx"}));
    EXPECT_EQ(result.status, 6);
    EXPECT_NE(result.err.find("process " + std::to_string(::getpid())), std::string::npos) << result.err;
    EXPECT_TRUE(sim->requests().empty());
}

// The token from the environment, from standard input and from the credential store; the store skipped when
// no Secret Service answers.
TEST_F(Cli, TokenSources) {
    writeCreateBook(dir.file("book.xlsx"), 1);
    Launch fromStdin = launch({"config", "--token-stdin"});
    fromStdin.environment.clear();
    fromStdin.input = "from-stdin-token\n";
    Result result = run(fromStdin);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("token           ********  (standard input (--token-stdin))"), std::string::npos)
        << result.out;

    Launch batch = launch({"export-users", "users.xlsx", "--token-stdin"});
    batch.environment.clear();
    batch.input = std::string(kTestToken) + "\n";
    result = run(batch);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sim->requests().back().header("Tessaron-Authorization"), kTestToken);
    expectNoSecretsAround(result, dir.path());

    makeSystemCredentialStore()->write("cloud.token", kTestToken);
    batch.arguments.removeAll("--token-stdin");
    batch.input.clear();
    result = run(batch);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(run(launch({"config"})).out.find("(environment TESSARON_TOKEN)"), std::string::npos);
    Launch stored = launch({"config"});
    stored.environment.clear();
    EXPECT_NE(run(stored).out.find("(credential store entry cloud.token)"), std::string::npos);
    makeSystemCredentialStore()->write("cloud.token", "");

    Launch noBus = launch({"config"});
    noBus.environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus").string()}, {"DISPLAY", ""}};
    result = run(noBus);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("The credential store could not be read ("), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("); it is skipped\n"), std::string::npos) << result.err;
}

// The two secrets leave the process's environment as they are read, so that no child started afterwards sees them;
// the settings still get them, and every other variable is read as it stands.
TEST(SecretEnvironment, TakenOutBeforeAChildStarts) {
    setenv("TESSARON_TOKEN", "Env-Token-4711", 1);
    setenv("TESSARON_PROXY_PASSWORD", "", 1);
    setenv("TESSARON_CLOUD", "acme", 1);
    const Environment environment = takeSecretEnvironment();
    EXPECT_EQ(std::getenv("TESSARON_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("TESSARON_PROXY_PASSWORD"), nullptr);
    QProcess child;
    child.start(QStringLiteral("env"), QStringList());
    ASSERT_TRUE(child.waitForFinished(30000));
    const std::string inherited = child.readAllStandardOutput().toStdString();
    EXPECT_NE(inherited.find("TESSARON_CLOUD=acme"), std::string::npos);
    EXPECT_EQ(inherited.find("TESSARON_TOKEN"), std::string::npos) << "the token inherited";
    EXPECT_EQ(inherited.find("TESSARON_PROXY_PASSWORD"), std::string::npos);
    EXPECT_EQ(environment("TESSARON_TOKEN"), std::optional<std::string>("Env-Token-4711"));
    EXPECT_EQ(environment("TESSARON_PROXY_PASSWORD"), std::optional<std::string>(""));
    EXPECT_EQ(environment("TESSARON_CLOUD"), std::optional<std::string>("acme"));
    setenv("TESSARON_CLOUD", "later", 1);
    EXPECT_EQ(environment("TESSARON_CLOUD"), std::optional<std::string>("later"));
    unsetenv("TESSARON_CLOUD");
    EXPECT_EQ(environment("TESSARON_CLOUD"), std::nullopt);
}

// A secret handed over in the environment is gone from it before the credential store runs: without a session bus
// the store's D-Bus autolaunch starts dbus-launch (here a stand-in found first on PATH that records what it
// inherits), whose dbus-daemon would keep the secret readable long after tessaron has ended.
TEST_F(Cli, SecretsInTheEnvironmentAreNotInheritedByTheStoresChildren) {
    const fs::path bin = dir.file("bin");
    const fs::path inherited = dir.file("inherited.txt");
    fs::create_directory(bin);
    {
        std::ofstream launcher(bin / "dbus-launch");
        launcher << "#!/bin/sh\nenv > '" << inherited.string() << "'\nexit 1\n";
    }
    fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
    struct Case {
        const char *name;
        const char *variable; // set; the store is asked for the other secret
        std::string secret;
        QStringList arguments;
    };
    const Case cases[] = {
        {"token", "TESSARON_TOKEN", kTestToken, {"config", "--proxy", "127.0.0.1:3128", "--proxy-user", "bob"}},
        {"proxy password",
         "TESSARON_PROXY_PASSWORD",
         kProxyPassword,
         {"config", "--proxy", "127.0.0.1:3128", "--proxy-user", "bob"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(inherited);
        Launch noBus;
        noBus.arguments = c.arguments;
        noBus.folder = dir.path();
        noBus.realProgram = true;
        noBus.environment = {{c.variable, c.secret},
                             {"DISPLAY", ":4711"},
                             {"XDG_RUNTIME_DIR", dir.path().string()},
                             {"PATH", bin.string() + ":" + qEnvironmentVariable("PATH").toStdString()}};
        noBus.unset = {"DBUS_SESSION_BUS_ADDRESS"};
        const Result result = run(noBus);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("(environment " + std::string(c.variable) + ")"), std::string::npos) << result.out;
        ASSERT_TRUE(fs::exists(inherited)) << "the store started no dbus-launch: " << result.err;
        const std::string environment = readFile(inherited);
        EXPECT_NE(environment.find("DISPLAY=:4711"), std::string::npos) << environment;
        // Not shown when it fails: the output would hold the secret.
        EXPECT_EQ(environment.find(c.variable), std::string::npos) << c.variable << " inherited";
        EXPECT_EQ(environment.find(c.secret), std::string::npos) << "the secret inherited";
    }
}

// A secret line on standard input is taken up to 64 KiB; a longer one, or a stream without a line break, is wrong
// use, refused without reading on and without repeating what was read.
TEST_F(Cli, SecretLinesOnStandardInputAreBounded) {
    const std::size_t most = std::size_t(64) << 10;
    const std::string longest = "L" + std::string(most - 1, 'k');
    const struct {
        const char *name;
        QStringList arguments;
        std::string input;
        int status;
    } cases[] = {
        {"a token of 64 KiB", {"config", "--token-stdin"}, longest + "\r\n", 0},
        {"a token one byte longer", {"config", "--token-stdin"}, longest + "k\n", 2},
        {"a stream without a line break", {"config", "--token-stdin"}, std::string(4 << 20, 'k'), 2},
        {"a proxy password one byte longer",
         {"config", "--proxy", "127.0.0.1:3128", "--proxy-user", "u", "--proxy-password-stdin"},
         longest + "k\n",
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Launch fromStdin = launch(c.arguments);
        fromStdin.environment = {{"TESSARON_TOKEN", "env-token"}};
        fromStdin.input = c.input;
        const Result result = run(fromStdin);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ((result.out + result.err).find(std::string(64, 'k')), std::string::npos) << "the secret shows";
        if (c.status == 2) {
            EXPECT_NE(result.err.find("from standard input for the "), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(" is longer than 64 KiB"), std::string::npos) << result.err;
        }
    }
}

// A settings file as the window writes it gives the defaults, including its proxy; flags and the environment
// win over it.
TEST_F(Cli, SettingsFileGivesDefaultsAndFlagsWin) {
    TinyProxy proxy;
    {
        std::ofstream file(dir.file("AdminCreds.properties"));
        file << "cloud.url=https://acme.example-portal.net\ncloud.proxy=True\ncloud.proxyHost=127.0.0.1\n"
             << "cloud.proxyPort=" << proxy.port() << "\ncloud.proxyCred=False\ncloud.proxyUser=\n";
    }
    Launch fromFile = launch({"export-users", "users.xlsx"});
    fromFile.arguments = QStringList{"export-users", "users.xlsx"}; // no --cloud
    Result result = run(fromFile);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();

    Launch config = fromFile;
    config.arguments = QStringList{"config", "--cloud", "other", "--no-proxy"};
    config.environment["TESSARON_PROXY_USER"] = "envuser";
    result = run(config);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("cloud           other  (flag --cloud)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("proxy           (none)  (flag --no-proxy)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("proxy-user      envuser  (environment TESSARON_PROXY_USER)"), std::string::npos);
    EXPECT_NE(result.out.find("settings        AdminCreds.properties  (default)"), std::string::npos);

    config.arguments = QStringList{"config"};
    config.environment = {{"TESSARON_CLOUD", "envcloud"}, {"TESSARON_JOBS", "8"}};
    result = run(config);
    EXPECT_NE(result.out.find("cloud           envcloud  (environment TESSARON_CLOUD)"), std::string::npos);
    EXPECT_NE(result.out.find("jobs            8  (environment TESSARON_JOBS)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("proxy           127.0.0.1:" + std::to_string(proxy.port()) +
                              "  (settings file AdminCreds.properties cloud.proxy)"),
              std::string::npos)
        << result.out;
}

// Proxy credentials written into the settings file's proxy host are refused as they are in --proxy and
// TESSARON_PROXY: config and --verbose would show them. A run that does not use the file's proxy is not refused.
TEST_F(Cli, SettingsFileProxyHostWithCredentialsIsRefused) {
    writeCreateBook(dir.file("book.xlsx"), 1);
    for (const char *host : {"http://bob:Leaked-Proxy-9@127.0.0.1", "bob:Leaked-Proxy-9@127.0.0.1"}) {
        SCOPED_TRACE(host);
        {
            std::ofstream file(dir.file("AdminCreds.properties"));
            file << "cloud.url=https://acme.example-portal.net\ncloud.proxy=True\ncloud.proxyHost=" << host
                 << "\ncloud.proxyPort=3128\ncloud.proxyCred=False\ncloud.proxyUser=\n";
        }
        for (const QStringList &arguments : {QStringList{"config"}, QStringList{"create", "book.xlsx", "--verbose"}}) {
            Launch refused = launch(arguments);
            refused.arguments = arguments; // the cloud from the file
            const Result result = run(refused);
            EXPECT_EQ(result.status, 2) << result.out << result.err;
            EXPECT_NE(result.err.find("The settings file AdminCreds.properties cloud.proxyHost holds \"@\""),
                      std::string::npos)
                << result.err;
            EXPECT_EQ((result.out + result.err).find("Leaked-Proxy-9"), std::string::npos) << "the password shown";
        }
        EXPECT_TRUE(sim->requests().empty());
        Launch direct = launch({"config", "--no-proxy"});
        EXPECT_EQ(run(direct).status, 0);
    }
}

// An error log that is a symbolic link is not followed: the reason is said, and the records go to standard error,
// none to the link's target.
TEST_F(Cli, ErrorLogThatIsALinkIsNotFollowed) {
    std::ofstream(dir.file("elsewhere.txt")) << "not the log\n";
    fs::create_symlink(dir.file("elsewhere.txt"), dir.file("info.log"));
    const Result result = run(launch({"create", "missing.xlsx"}));
    EXPECT_EQ(result.status, 6) << result.err;
    EXPECT_NE(result.err.find("Could not open info.log for appending: it is a symbolic link, which is not followed; "
                              "error records go to standard error"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Exception occurred"), std::string::npos) << result.err;
    EXPECT_EQ(readFile(dir.file("elsewhere.txt")), "not the log\n");
}

TEST_F(Cli, ProxyWithCredentialsThroughTinyproxy) {
    TinyProxy proxy(kProxyUser, kProxyPassword);
    writeCreateBook(dir.file("book.xlsx"), 2, {}, "proxied");
    Launch through = launch({"create", "book.xlsx", "--verbose", "--proxy",
                             QString::fromStdString("127.0.0.1:" + std::to_string(proxy.port())), "--proxy-user",
                             QString::fromStdString(kProxyUser), "--proxy-password-stdin", "--token-stdin"});
    through.environment.clear();
    through.input = std::string(kTestToken) + "\n" + kProxyPassword + "\n";
    Result result = run(through);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sim->requests().size(), 2u);
    EXPECT_NE(result.err.find("proxy checked"), std::string::npos) << result.err;
    expectNoSecretsAround(result, dir.path());

    // A wrong password: the proxy refuses, the rows fail without a response, the service counts as unreachable.
    through.input = std::string(kTestToken) + "\nwrong-password\n";
    sim->clearRequests();
    result = run(through);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(sim->requests().empty());
    expectNoSecretsAround(result, dir.path());
}

// The same sheet through the window and through tessaron: the same requests and the same log workbook.
TEST(WindowAndCli, SendTheSameRequestsAndWriteTheSameLog) {
    std::unique_ptr<CloudSimulator> forWindow = startOperationsSimulator();
    std::unique_ptr<CloudSimulator> forCli = startOperationsSimulator();
    for (CloudSimulator *s : {forWindow.get(), forCli.get()})
        s->addUser({{"username", "taken@example.com"}});
    TempWorkDir books;
    writeCreateBook(books.file("book.xlsx"), 3, {createRow("taken@example.com"), createRow("last@example.com")});

    OperationsWindow window(*forWindow);
    window.run("Create Users", books.file("book.xlsx").string());
    const SheetTable windowLog = readSheet(window.file("Create User Log.xlsx").string(), "CreateUser");

    TempWorkDir folder;
    Launch launch;
    // One request at a time, as the window sends them.
    launch.arguments = QStringList{"create",  QString::fromStdString(books.file("book.xlsx").string()),
                                   "--cloud", "https://acme.example-portal.net",
                                   "--jobs",  "1"};
    launch.folder = folder.path();
    launch.environment = {{"TESSARON_TOKEN", kTestToken}};
    launch.simulator = forCli.get();
    const Result result = run(launch);
    EXPECT_EQ(result.status, 1) << result.err;
    const SheetTable cliLog = readSheet(folder.file("Create User Log.xlsx").string(), "CreateUser");

    const std::vector<RecordedRequest> fromWindow = forWindow->requests(), fromCli = forCli->requests();
    ASSERT_EQ(fromWindow.size(), 5u);
    ASSERT_EQ(fromCli.size(), fromWindow.size());
    for (std::size_t i = 0; i < fromWindow.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fromCli[i].method, fromWindow[i].method);
        EXPECT_EQ(fromCli[i].target, fromWindow[i].target);
        EXPECT_EQ(fromCli[i].host, fromWindow[i].host);
        EXPECT_EQ(fromCli[i].body, fromWindow[i].body);
        for (const char *header : {"Tessaron-Authorization", "Content-Type"})
            EXPECT_EQ(fromCli[i].header(header), fromWindow[i].header(header)) << header;
    }
    ASSERT_EQ(cliLog.columnNames(), windowLog.columnNames());
    ASSERT_EQ(cliLog.rowCount(), windowLog.rowCount());
    for (std::size_t row = 0; row < cliLog.rowCount(); ++row)
        for (const std::string &name : cliLog.columnNames()) {
            const CellValue &a = cliLog.cell(name, row), &b = windowLog.cell(name, row);
            EXPECT_EQ(a.kind(), b.kind()) << name << " row " << row;
            EXPECT_EQ(a.cellText(), b.cellText()) << name << " row " << row;
        }
    EXPECT_EQ(column(cliLog, "Status")[3], "Failed");
}

// Killed (SIGKILL) at several points of a batch, tessaron leaves its journal and no log; a new batch there refuses
// to start; recover writes the log, in which every row the simulator acted on shows once, and none of them as
// "Not sent".
TEST_F(Cli, KilledBatchIsRecoveredFromItsJournal) {
    CloudSimulatorOptions options;
    options.token = kTestToken;
    options.latency = std::chrono::milliseconds(60);
    std::unique_ptr<CloudSimulator> slow = startTestSimulator(options);
    constexpr std::size_t kRows = 40;
    writeCreateBook(dir.file("book.xlsx"), kRows, {}, "killed");
    Launch batch = launch({"create", "book.xlsx"});
    batch.simulator = slow.get();
    const fs::path journal = dir.file(".Create User Log.xlsx.journal");

    for (const std::size_t after : {std::size_t(1), std::size_t(9), std::size_t(27)}) {
        SCOPED_TRACE(after);
        slow->clearRequests();
        QProcess victim;
        start(victim, batch);
        waitForState([&] { return slow->requests().size() >= after; }, "requests sent");
        ::kill(static_cast<pid_t>(victim.processId()), SIGKILL);
        finish(victim);
        ASSERT_TRUE(fs::exists(journal));
        ASSERT_FALSE(fs::exists(dir.file("Create User Log.xlsx")));
        struct stat info {};
        ASSERT_EQ(::stat(journal.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        expectNoSecrets(readFile(journal), {kTestToken, kRowPassword}, "the journal");

        // The log's record comes first: no new batch beside it (a row it sent would show below as acted on twice).
        const Result refused = run(batch);
        EXPECT_EQ(refused.status, 6) << refused.err;
        EXPECT_NE(refused.err.find("a batch before this one did not finish"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("Run \"tessaron recover\""), std::string::npos) << refused.err;

        Launch recover;
        recover.arguments = QStringList{"recover"};
        recover.folder = dir.path();
        const Result recovered = run(recover);
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        EXPECT_NE(recovered.err.find("Create User Log.xlsx written from its journal: Create Users started "),
                  std::string::npos)
            << recovered.err;
        EXPECT_FALSE(fs::exists(journal));

        const SheetTable log = readSheet(dir.file("Create User Log.xlsx").string(), "CreateUser");
        ASSERT_EQ(log.rowCount(), kRows);
        std::map<std::string, std::size_t> actedOn;
        for (const RecordedRequest &request : slow->requests())
            if (!request.pushedBack)
                ++actedOn[nlohmann::json::parse(request.body)["username"].get<std::string>()];
        std::size_t sentRows = 0;
        for (std::size_t row = 0; row < kRows; ++row) {
            SCOPED_TRACE(row);
            const std::string user = log.cell("Email", row).cellText();
            const std::string status = log.cell("Status", row).cellText();
            const std::string message = log.cell("Message", row).cellText();
            EXPECT_TRUE(log.cell("Password", row).isEmpty());
            EXPECT_LE(actedOn[user], 1u) << user << " acted on twice";
            if (actedOn[user] == 1) {
                ++sentRows;
                EXPECT_NE(status, "Not sent") << user;
                EXPECT_TRUE(status == "Success" || message == kSentWithoutAnswer) << status << ": " << message;
            } else if (status != "Not sent") {
                // Sent as the kill came, before the simulator saw it.
                EXPECT_EQ(message, kSentWithoutAnswer);
            }
        }
        EXPECT_GE(sentRows, after);
        fs::remove(dir.file("Create User Log.xlsx"));
        // What the simulator created stays created: the next round starts from fresh users.
        writeCreateBook(dir.file("book.xlsx"), kRows, {}, "killed" + std::to_string(after));
    }

    // A retry and a sync's run, killed mid-run: recover writes their logs from the journal (the retry's merged back
    // into the log it sent again, the sync's from the journal alone), every row the simulator acted on once in it.
    struct Killed {
        const char *name;
        QStringList arguments;
        std::string log, sheet, userColumn;
        // Writes what the run reads; returns what the log held before the run.
        std::function<std::string()> prepare;
    };
    const std::vector<Killed> killedRuns = {
        {"a retry",
         {"create", "--retry", "Create User Log.xlsx", "book.xlsx"},
         "Create User Log.xlsx",
         "CreateUser",
         "Email",
         [&] {
             writeCreateBook(dir.file("book.xlsx"), kRows, {}, "retried");
             SheetTable earlier = readSheet(dir.file("book.xlsx").string(), "CreateUser");
             std::vector<std::string> statuses(kRows, "Failed"), messages(kRows, "earlier");
             statuses[0] = messages[0] = "Success";
             makeLogTable(earlier, statuses, messages);
             writeSheet(earlier, dir.file("Create User Log.xlsx").string(), "CreateUser", logWorkbookOptions());
             return readFile(dir.file("Create User Log.xlsx"));
         }},
        {"a sync's run",
         {"sync", "roster.xlsx", "--apply"},
         "Sync User Log.xlsx",
         "SyncUsers",
         "User",
         [&] {
             std::vector<SheetTable::Row> roster;
             for (std::size_t n = 1; n <= kRows; ++n)
                 roster.push_back(createRow("synced" + std::to_string(n) + "@example.com"));
             writeSheet(SheetTable(kCreateColumns, roster), dir.file("roster.xlsx").string(), "SyncUsers");
             return std::string();
         }},
    };
    for (const Killed &k : killedRuns) {
        SCOPED_TRACE(k.name);
        const std::string before = k.prepare();
        const fs::path runJournal = dir.file("." + k.log + ".journal");
        Launch victimRun = launch(k.arguments);
        victimRun.simulator = slow.get();
        slow->clearRequests();
        const auto changes = [&] {
            std::size_t count = 0;
            for (const RecordedRequest &request : slow->requests())
                count += request.method != "GET";
            return count;
        };
        QProcess victim;
        start(victim, victimRun);
        waitForState([&] { return changes() >= 9; }, "requests sent");
        ::kill(static_cast<pid_t>(victim.processId()), SIGKILL);
        finish(victim);
        ASSERT_TRUE(fs::exists(runJournal));
        struct stat info {};
        ASSERT_EQ(::stat(runJournal.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        expectNoSecrets(readFile(runJournal), {kTestToken, kRowPassword}, "the journal");
        // The retried log stays as it was until its rows are merged back; a sync's is not there yet.
        if (before.empty())
            EXPECT_FALSE(fs::exists(dir.file(k.log)));
        else
            EXPECT_EQ(readFile(dir.file(k.log)), before);

        // Refused before it reads anything (the killed run's last requests may still come in).
        const std::size_t readsBefore = slow->requests().size() - changes();
        const Result refused = run(victimRun);
        EXPECT_EQ(refused.status, 6) << refused.err;
        EXPECT_NE(refused.err.find("a batch before this one did not finish"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("Run \"tessaron recover\""), std::string::npos) << refused.err;
        EXPECT_EQ(slow->requests().size() - changes(), readsBefore);

        Launch recover;
        recover.arguments = QStringList{"recover"};
        recover.folder = dir.path();
        const Result recovered = run(recover);
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        EXPECT_NE(recovered.err.find(k.log + " written from its journal"), std::string::npos) << recovered.err;
        EXPECT_FALSE(fs::exists(runJournal));

        const SheetTable log = readSheet(dir.file(k.log).string(), k.sheet);
        ASSERT_EQ(log.rowCount(), kRows);
        std::map<std::string, std::size_t> actedOn;
        for (const RecordedRequest &request : slow->requests())
            if (!request.pushedBack && request.method == "POST")
                ++actedOn[nlohmann::json::parse(request.body)["username"].get<std::string>()];
        std::size_t sentRows = 0;
        for (std::size_t row = 0; row < kRows; ++row) {
            SCOPED_TRACE(row);
            const std::string user = log.cell(k.userColumn, row).cellText();
            const std::string status = log.cell("Status", row).cellText();
            const std::string message = log.cell("Message", row).cellText();
            EXPECT_LE(actedOn[user], 1u) << user << " acted on twice";
            if (!before.empty() && row == 0) {
                EXPECT_EQ(status + "/" + message, "Success/Success") << "the row that succeeded before";
            } else if (actedOn[user] == 1) {
                ++sentRows;
                EXPECT_NE(status, "Not sent") << user;
                EXPECT_TRUE(status == "Success" || message == kSentWithoutAnswer) << status << ": " << message;
            } else if (message != kSentWithoutAnswer) {
                // Never sent: the retry's row keeps its earlier outcome, the sync's is "Not sent".
                EXPECT_EQ(status, before.empty() ? "Not sent" : "Failed") << message;
            }
        }
        EXPECT_GE(sentRows, 9u);
        fs::remove(dir.file(k.log));
    }

    // Nothing pending: recover says so and succeeds.
    Launch recover;
    recover.arguments = QStringList{"recover", QString::fromStdString(dir.path().string())};
    recover.folder = dir.path();
    const Result none = run(recover);
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.err.find("no journal in"), std::string::npos) << none.err;
}

// A damaged journal gets its reason and exit status 6; it stays for a later look, and no log is written.
TEST_F(Cli, RecoverRefusesADamagedJournalAndKeepsIt) {
    const fs::path journal = dir.file(".Delete User Log.xlsx.journal");
    std::ofstream(journal) << "{\"journal\":1}\tdeadbeef\n{\"sent\":0}\tdeadbeef\n";
    fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
    Launch recover;
    recover.arguments = QStringList{"recover"};
    recover.folder = dir.path();
    const Result result = run(recover);
    EXPECT_EQ(result.status, 6);
    EXPECT_NE(result.err.find("line 1 is damaged; it is kept as it is"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(dir.file("Delete User Log.xlsx")));
    // Two folders, or one that is not there: wrong use, and nothing done.
    for (const QStringList &wrong : {QStringList{"recover", "a", "b"}, QStringList{"recover", "no such folder"}}) {
        Launch mistyped = recover;
        mistyped.arguments = wrong;
        EXPECT_EQ(run(mistyped).status, 2) << wrong.join(' ').toStdString();
    }
    EXPECT_TRUE(fs::exists(journal));
}

// A window Run on the log that a tessaron batch is writing is refused, naming that process; the journal of the
// running batch is no leftover to the window either.
TEST(WindowAndCli, OneLockForBothFrontEnds) {
    CloudSimulatorOptions options;
    options.token = kTestToken;
    options.latency = std::chrono::milliseconds(200);
    std::unique_ptr<CloudSimulator> slow = startTestSimulator(options);
    OperationsWindow window(*slow);
    const fs::path folder = window.file("book.xlsx").parent_path();
    writeCreateBook(window.file("book.xlsx"), 30, {}, "locked");

    Launch batch;
    batch.arguments = QStringList{"create", "book.xlsx", "--cloud", "https://acme.example-portal.net", "--jobs", "1"};
    batch.folder = folder;
    batch.environment = {{"TESSARON_TOKEN", kTestToken}};
    batch.simulator = slow.get();
    QProcess cli;
    start(cli, batch);
    waitForState([&] { return slow->requests().size() >= 1; }, "the batch under way");

    EXPECT_EQ(window.ui().offerPendingJournals(), 0);
    EXPECT_TRUE(fs::exists(window.file(".Create User Log.xlsx.journal")));
    const std::vector<SeenDialog> dialogs = window.run("Create Users", window.file("book.xlsx").string());
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Failed");
    EXPECT_NE(dialogs[0].text.toStdString().find("Create User Log.xlsx is being written by process " +
                                                 std::to_string(cli.processId())),
              std::string::npos)
        << dialogs[0].text.toStdString();
    const std::size_t sent = slow->requests().size();
    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    EXPECT_EQ(finish(cli).status, 130);
    // The refused window sent nothing of its own.
    EXPECT_LE(sent, 3u);
    EXPECT_FALSE(fs::exists(window.file(".Create User Log.xlsx.journal")));
    EXPECT_EQ(readSheet(window.file("Create User Log.xlsx").string(), "CreateUser").rowCount(), 30u);
}

} // namespace
