// Benchmark driver: the operations run through the real window against a simulator on loopback, and the bare
// request loops they are compared with. One task per process, so run.sh measures each one's peak memory.
#include "app/ui_mainwindow.h"
#include "operations/operationcore.h"
#include "service/httpclient.h"
#include "service/requestlayer.h"
#include "settings/credentialstore.h"
#include "tests/support/memorystore.h"
#include "tests/support/testsupport.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs one task, named by the first argument, and prints its figures to stderr. The sheet tasks
// write or read workbooks and need no server. The others send requests at different depths: a Run
// click in the window, the window's request members, runBatch() through BenchPort, sendRequest()
// on a separate HttpClient, or libcurl alone. Tasks that use the window share the closing line of
// main(), which counts the statuses the window recorded; the kept-post-jobs, h2-post and h1-post
// tasks print their own line and return early.
const char *const kToken = "bench-made-up-token";

// The values match a row of writeInput() but in the form of a request body: the flags are the
// texts "True" and "False" where the sheet has booleans, the roles are a real array where the
// sheet has JSON text, and the empty IdpUsername cell is "nan" here. Change the two together, or
// the bare loops and the batch no longer send comparable users.
nlohmann::ordered_json userBody(const std::string &email) {
    nlohmann::ordered_json body;
    body["username"] = email;
    body["firstName"] = "Bench";
    body["lastName"] = "User";
    body["email"] = email;
    body["roles"] = nlohmann::ordered_json::array({"Admin", "Tester"});
    body["deviceGroups"] = nlohmann::ordered_json::array({"Lab A"});
    body["enabled"] = "True";
    body["tempPassword"] = "False";
    body["isIdpUser"] = "False";
    body["idpUsername"] = "nan";
    body["password"] = "Bench!Passw0rd";
    return body;
}

void writeInput(int rows, const std::string &path) {
    const std::vector<std::string> columns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                              "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};
    std::vector<SheetTable::Row> table;
    table.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        table.push_back({CellValue::fromText("batch" + std::to_string(i) + "@example.com"),
                         CellValue::fromText("Bench"), CellValue::fromText("User"),
                         CellValue::fromText(R"(["Admin","Tester"])"), CellValue::fromText(R"(["Lab A"])"),
                         CellValue::fromBoolean(true), CellValue::fromBoolean(false), CellValue::fromBoolean(false),
                         CellValue(), CellValue::fromText("Bench!Passw0rd")});
    }
    writeSheet(SheetTable(columns, std::move(table)), path, "CreateUser");
}

// The simulator's generated user names: user001@example.com, ..., user1000@example.com, ...
std::string generatedUser(int i) {
    // Room for the longest int: "user", up to 11 characters of number, the 12 of "@example.com"
    // and the terminator make 28.
    char name[32];
    std::snprintf(name, sizeof name, "user%03d@example.com", i);
    return name;
}

// An UpdateUser sheet of IdP users whose rows name existing users spread over the whole cloud of `users`
// generated users; every other row changes the first name, every third the enabled flag.
void writeUpdateInput(int rows, int users, const std::string &path) {
    std::vector<SheetTable::Row> table;
    table.reserve(rows);
    for (int r = 0; r < rows; ++r) {
        // 7919 is prime, so unless users is a multiple of it, the first `users` rows name
        // different users, in scattered order. With 1000 users, row 0 gives user 1, row 1 gives
        // 7919 % 1000 + 1 = 920 and row 2 gives 839. The product is taken as long long because it
        // would overflow a 32-bit int from row 271182 on. users must not be 0.
        const int i = static_cast<int>((static_cast<long long>(r) * 7919) % users) + 1;
        // The two patterns overlap and repeat every six rows: row 0 is Bench and disabled, row 1
        // Changed and enabled, row 3 Changed and disabled, while rows 2 and 4 are Bench and
        // enabled.
        table.push_back({CellValue::fromText(generatedUser(i)), CellValue::fromText(r % 2 ? "Changed" : "Bench"),
                         CellValue::fromText("User"), CellValue::fromBoolean(r % 3 != 0), CellValue::fromBoolean(false),
                         CellValue::fromBoolean(true)});
    }
    writeSheet(SheetTable({"Email", "FirstName", "LastName", "Enabled", "TempPassword", "IsIdpUser"}, std::move(table)),
               path, "UpdateUser");
}

// A SyncUsers roster of `rows` users: nine in ten existing users spread over the cloud of `users` (every third of
// them with another first name), the rest new.
void writeSyncInput(int rows, int users, const std::string &path) {
    const std::vector<std::string> columns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                              "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};
    std::vector<SheetTable::Row> table;
    table.reserve(rows);
    for (int r = 0; r < rows; ++r) {
        const int i = static_cast<int>((static_cast<long long>(r) * 7919) % users) + 1;
        table.push_back(
            {CellValue::fromText(r % 10 == 9 ? "roster" + std::to_string(r) + "@example.com" : generatedUser(i)),
             CellValue::fromText(r % 3 ? "Bench" : "Changed"), CellValue::fromText("User"),
             CellValue::fromText(R"(["USER"])"), CellValue::fromText("[]"), CellValue::fromBoolean(true),
             CellValue::fromBoolean(false), CellValue::fromBoolean(true), CellValue::fromText("bench"), CellValue()});
    }
    writeSheet(SheetTable(columns, std::move(table)), path, "SyncUsers");
}

// A main window with an in-memory settings store, whose requests go to the given port on loopback.
// The console stream is passed by address, so it must outlive this object.
struct Window {
    Window(const std::string &caFile, int port, std::ostream &console)
        : ui(&window, WindowParts{std::make_unique<MemoryStore>(),
                                  HttpClientOptions{{}, caFile, {"::127.0.0.1:" + std::to_string(port)}}, &console}) {
        // The values are set twice on purpose. A Run click copies the fields into the members
        // through acceptRun(), but tasks that call getBaseUri() or the request members directly
        // never pass there and need cloudUrl and adminSecToken already filled.
        ui.CloudUrl_Text->setText("acme");
        ui.AdminSecToken_Text->setText(kToken);
        ui.adminSecToken = kToken;
        ui.cloudUrl = "acme";
    }

    // Clicks Run for the operation and answers its dialog; returns the dialog's text.
    std::string run(const std::string &operation, const std::string &path) {
        ui.ExcelPath_Text->setText(QString::fromStdString(path));
        // The text must be one of the operation names in runScript(), which picks the operation by
        // comparing the box's current text.
        ui.Operation_DrpDwn->setCurrentText(QString::fromStdString(operation));
        // The operation's closing box runs its own event loop inside the click, so the click
        // cannot return until something answers the dialog; hence the helper around it. Of several
        // dialogs only the last is reported.
        const auto dialogs = runAnsweringDialogs([this] { QTest::mouseClick(ui.Run_Btn, Qt::LeftButton); });
        return dialogs.empty() ? "(no dialog)"
                               : dialogs.back().title.toStdString() + ": " + dialogs.back().text.toStdString();
    }

    // Must stay declared before ui: members are built in this order, and ui is given the address
    // of window.
    QMainWindow window;
    Ui_MainWindow ui;
};

// The window's request members as the batch's port, and a reporter that keeps nothing: the batch itself, with and
// without its journal.
class BenchPort : public RequestPort {
public:
    explicit BenchPort(Ui_MainWindow &ui) : m_ui(ui) {}
    RequestSettings settings() override { return m_ui.requestSettings(); }
    // Goes through request(), so batch requests also land in requestStatus and are counted by the
    // closing line of main().
    RequestOutcome send(const ServiceRequest &request) override { return m_ui.request(request); }

private:
    Ui_MainWindow &m_ui;
};

class QuietReporter : public Reporter {
public:
    void console(const std::string &) override {}
    void errorRecord(const std::exception &) override {}
    void setRowSecrets(std::vector<std::string>) override {}
    void progress(const std::string &) override {}
    // Never asks for a stop, so the reporter cannot cut a measured batch short.
    StopCause stopRequested() override { return StopCause::None; }
};

// The closing message of an outcome, as a front end would show it.
std::string closingText(const Outcome &outcome) {
    // Success and Failure leave the switch for the message below. With no default label, a
    // compiler that checks switches can point out a Closing value added later.
    switch (closingOf(outcome)) {
    case Closing::None:
        return "(no ending)";
    case Closing::TokenRefused:
        return "token refused";
    case Closing::Success:
    case Closing::Failure:
        break;
    }
    return outcome.message;
}
// POSTs as tessaron --jobs N sends them, each sender with its own kept connection, taking the next of `count`
// requests until none is left: the floor a batch at N jobs has over the same link. Prints the senders' own figure.
int keptPostJobs(const std::string &caFile, const std::string &port, const std::string &baseUri, int count, int jobs) {
    // Shared by all senders, and atomic so that no index is taken twice and no success is lost.
    std::atomic<int> next{0}, succeeded{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int j = 0; j < jobs; ++j) {
        senders.emplace_back([&] {
            // Each thread builds its own client, so senders share no connection and need no lock.
            // Building it falls within the measured time.
            HttpClientOptions options{{}, caFile, {"::127.0.0.1:" + port}};
            options.keepConnections = true;
            HttpClient client(options);
            RequestSettings settings;
            settings.token = kToken;
            // next++ hands out the old value. With 5 requests and 2 senders, indexes 0 to 4 are
            // sent once each, then the senders draw 5 and 6 and stop.
            for (int i = next++; i < count; i = next++) {
                const RequestOutcome sent =
                    sendRequest(client,
                                makeRequest(RequestCall::PostWithData, baseUri + "api/v1/users",
                                            userBody("jobs" + std::to_string(i) + "@example.com"), settings),
                                [](const std::string &) {});
                succeeded += sent.succeeded();
            }
        });
    }
    // The lambdas hold references to this function's locals, so every thread has to be joined
    // before the figures are read and the function returns.
    for (std::thread &sender : senders)
        sender.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << count << " POST over " << jobs << " kept connections: " << seconds << " s, " << succeeded
              << " succeeded\n";
    return succeeded == count ? 0 : 1;
}

// The transport alone, for the choice of HTTP version: `count` POSTs with `inFlight` of them under way at once
// from one libcurl multi handle, either as streams of one HTTP/2 connection or over `inFlight` HTTP/1.1
// connections. Prints the wall time, the connections used and the version the server agreed to.
int multiPost(const std::string &caFile, const std::string &port, const std::string &baseUri, int count, int inFlight,
              bool http2) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM *multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    // For HTTP/2 the limit of one connection makes all transfers share it as streams; for HTTP/1.1
    // each transfer under way may have its own.
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, http2 ? 1L : static_cast<long>(inFlight));
    // The empty host and port before the address match any request: the connection goes to
    // loopback while the URL, and with it the name checked by TLS, stays the service's.
    curl_slist *connectTo = curl_slist_append(nullptr, ("::127.0.0.1:" + port).c_str());
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, (std::string("Tessaron-Authorization: ") + kToken).c_str());
    // A header with no value makes libcurl leave out its own Expect, so no POST pauses for a 100
    // Continue.
    headers = curl_slist_append(headers, "Expect:");
    const std::string target = baseUri + "api/v1/users";
    struct Transfer {
        CURL *easy = nullptr;
        std::string body;
    };
    // Sized once and never grown: libcurl keeps pointers to the elements and their bodies, which a
    // reallocation would leave dangling.
    std::vector<Transfer> transfers(static_cast<std::size_t>(inFlight));
    // Returning less than the size received would make libcurl fail the transfer. The plus sign
    // turns the lambda into a plain function pointer, which the variadic curl_easy_setopt() needs.
    const auto discard = +[](char *, size_t size, size_t items, void *) { return size * items; };
    int started = 0, done = 0, succeeded = 0, versionSeen = 0;
    long connections = 0;
    const auto launch = [&](Transfer &transfer) {
        // libcurl does not copy POSTFIELDS, so the body lives in the slot until its transfer ends.
        // Replacing it here is fine because a slot is launched only when new or after its handle
        // has left the multi handle.
        transfer.body = userBody("multi" + std::to_string(started++) + "@example.com").dump();
        CURL *easy = transfer.easy ? transfer.easy : curl_easy_init();
        transfer.easy = easy;
        curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(transfer.body.size()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        // Makes a transfer wait to learn whether a connection being opened can be shared, instead
        // of opening another at once.
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        // 2TLS only offers HTTP/2 and can settle for 1.1, which is why the version actually used
        // is read back and printed.
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                         static_cast<long>(http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_multi_add_handle(multi, easy);
    };
    const auto start = std::chrono::steady_clock::now();
    // Fills the slots, at most count of them. With 5 requests and 2 slots, requests 0 and 1 start
    // here, and 2, 3 and 4 each start when a slot comes free; spare slots keep a null handle.
    for (Transfer &transfer : transfers)
        if (started < count)
            launch(transfer);
    int running = 0;
    while (done < count) {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL *easy = message->easy_handle;
            long status = 0, version = 0, opened = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
            curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened);
            // Only status 200 counts as success. Failed transfers still raise done below, so the
            // loop ends even when the server refuses everything.
            succeeded += message->data.result == CURLE_OK && status == 200;
            versionSeen = static_cast<int>(version);
            // NUM_CONNECTS is the number of new connections this transfer opened, 0 when it reused
            // one, so the sum is the total for the run.
            connections += opened;
            ++done;
            Transfer *transfer = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&transfer));
            // The message becomes invalid with this call, so its result is read before. The handle
            // must also be out of the multi handle before launch() changes its options and adds it
            // again.
            curl_multi_remove_handle(multi, easy);
            if (started < count)
                launch(*transfer);
        }
        // Sleeps until there is activity, for at most 100 ms, so the loop does not spin.
        if (done < count)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Handles go before the header and address lists they point to. A slot that was never launched
    // holds null, which curl_easy_cleanup() ignores.
    for (Transfer &transfer : transfers)
        curl_easy_cleanup(transfer.easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(connectTo);
    curl_slist_free_all(headers);
    std::cerr << count << " POST, " << inFlight << (http2 ? " streams of HTTP/2" : " HTTP/1.1 connections") << ": "
              << seconds << " s, " << succeeded << " succeeded, " << connections << " connections opened, version "
              << (versionSeen == CURL_HTTP_VERSION_2_0   ? "2"
                  : versionSeen == CURL_HTTP_VERSION_1_1 ? "1.1"
                                                         : "?")
              << "\n";
    return succeeded == count ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    // Has to exist before the first widget, and so before any Window.
    QApplication app(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        std::cerr << "usage: bench_operations input ROWS PATH | update-input ROWS USERS PATH | read-update PATH |\n"
                     "       sync-input ROWS USERS PATH | read-sync PATH |\n"
                     "       TASK CAFILE PORT [COUNT|PATH]\n";
        "       TASK CAFILE PORT [COUNT|PATH] | kept-post-jobs|h2-post|h1-post CAFILE PORT COUNT JOBS\n";
        return 2;
    }
    if (args[0] == "input") {
        writeInput(std::stoi(args[1]), args[2]);
        return 0;
    }
    if (args[0] == "update-input" && args.size() == 4) {
        writeUpdateInput(std::stoi(args[1]), std::stoi(args[2]), args[3]);
        return 0;
    }
    if (args[0] == "sync-input" && args.size() == 4) {
        writeSyncInput(std::stoi(args[1]), std::stoi(args[2]), args[3]);
        return 0;
    }
    if (args[0] == "read-sync") {
        const SheetTable sheet = readSheet(args[1], "SyncUsers");
        std::cerr << "read " << sheet.rowCount() << " rows\n";
        return 0;
    }
    if (args[0] == "read-update") {
        // The reference for a preview's own reading of its input: the sheet read, nothing else.
        const SheetTable sheet = readSheet(args[1], "UpdateUser");
        std::cerr << "read " << sheet.rowCount() << " rows\n";
        return 0;
    }
    if ((args[0] == "kept-post-jobs" || args[0] == "h2-post" || args[0] == "h1-post") && args.size() == 5) {
        // The simulator's host names, as the window would form them.
        std::ofstream devNull("/dev/null");
        // The window is a temporary that is gone at the end of this statement; only the address is
        // kept, so none of its work falls into the timing.
        const std::string baseUri = Window(args[1], std::stoi(args[2]), devNull).ui.getBaseUri();
        if (args[0] == "kept-post-jobs")
            return keptPostJobs(args[1], args[2], baseUri, std::stoi(args[3]), std::stoi(args[4]));
        return multiPost(args[1], args[2], baseUri, std::stoi(args[3]), std::stoi(args[4]), args[0] == "h2-post");
    }
    // The console lines are written as in real use, but not kept.
    std::ofstream devNull("/dev/null");
    // Built before the clock starts, so creating the window is not measured. It comes after
    // devNull, which it writes to and which must be destroyed later.
    Window window(args[1], std::stoi(args[2]), devNull);
    const std::string baseUri = window.ui.getBaseUri();
    const std::string &task = args[0];
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    if (task == "bare-post") {
        const int count = std::stoi(args[3]);
        for (int i = 0; i < count; ++i)
            window.ui.postRequestWithData(baseUri + "api/v1/users",
                                          userBody("bare" + std::to_string(i) + "@example.com"));
        outcome = std::to_string(count) + " POST";
    } else if (task == "kept-post" || task == "fresh-post") {
        // Sequential POSTs as tessaron --jobs 1 sends them, its connection kept or one for each request.
        HttpClientOptions options{{}, args[1], {"::127.0.0.1:" + args[2]}};
        // The only difference between the two tasks, so comparing them shows the cost of a new
        // connection for each request.
        options.keepConnections = task == "kept-post";
        HttpClient client(options);
        RequestSettings settings;
        settings.token = kToken;
        const int count = std::stoi(args[3]);
        int succeeded = 0;
        for (int i = 0; i < count; ++i) {
            const RequestOutcome sent =
                sendRequest(client,
                            makeRequest(RequestCall::PostWithData, baseUri + "api/v1/users",
                                        userBody(task + std::to_string(i) + "@example.com"), settings),
                            [](const std::string &) {});
            succeeded += sent.succeeded();
        }
        // Own clock reading, since the rate is part of the outcome text; the cast drops the
        // fraction, so 100 requests in 0.7 s read as 142 requests/s.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        outcome = std::to_string(count) + " POST, " + std::to_string(succeeded) + " succeeded, " +
                  std::to_string(static_cast<int>(count / seconds)) + " requests/s";
    } else if (task == "bare-get") {
        const int count = std::stoi(args[3]);
        // The offset moves on by 50 for each request: 0, 50, 100 and so on.
        for (int i = 0; i < count; ++i)
            window.ui.getRequest(baseUri + "api/v1/users/search?_skip=" + std::to_string(50 * i));
        outcome = std::to_string(count) + " GET";
    } else if (task == "bare-devices") {
        window.ui.postRequest(window.ui.getDevicesBaseUri() +
                              "services/handsets?operation=list&securityToken=" + kToken);
        // postRequest() returns nothing; the reply is taken from the window's response, and 0
        // bytes are reported when there is none.
        outcome = "1 POST, " + std::to_string(window.ui.response ? window.ui.response->body.size() : 0) + " bytes";
    } else if (task == "create") {
        outcome = window.run("Create Users", args[3]);
    } else if (task == "batch" || task == "batch-without-journal") {
        // Calls runBatch() without the Run click, dialogs or console lines of the create task.
        BenchPort port(window.ui);
        QuietReporter reporter;
        BatchFiles files{args[3], baseUri, {}};
        files.withoutJournal = task == "batch-without-journal";
        std::optional<SheetTable> table;
        const BatchSummary summary = runBatch(createUsersBatch(), files, port, reporter, table);
        outcome = closingText(summary) + ", " + std::to_string(summary.succeeded) + " succeeded";
    } else if (task == "users") {
        outcome = window.run("Export Users List", args[3]);
    } else if (task == "devices") {
        outcome = window.run("Export Devices List", args[3]);
    } else {
        std::cerr << "unknown task " << task << "\n";
        return 2;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t failed = 0;
    // kept-post and fresh-post use their own client and add nothing to this list; their successes
    // are in outcome. Failed requests show in the printed line, not in the exit code.
    for (const std::string &status : window.ui.requestStatus)
        failed += status == "Failed";
    std::cerr << task << " " << seconds << " s; requests recorded " << window.ui.requestStatus.size() << ", failed "
              << failed << "; " << outcome << "\n";
    return 0;
}
