// The simulator as a busy cloud: 429 past its rate, 503 on every K-th request, many requests served at once, and a
// record that tells the requests it acted on from the ones it pushed back. Talked to with a plain HTTPS client.
#include "tests/service/servicetestsupport.h"
#include "text/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A status of 0 stands for a request that got no HTTP answer at all.
struct Answer {
    int status = 0;
    std::string retryAfter;
};

// One request on a connection of its own, verified against the test CA.
Answer send(const CloudSimulator &sim, const std::string &method, const std::string &path,
            const std::string &body = {}) {
    // The client lives for one call, so each request opens a new connection. The address map sends
    // the host name to loopback while the certificate is still checked against that name.
    httplib::SSLClient client(sim.restHost(), sim.port());
    client.set_hostname_addr_map({{sim.restHost(), "127.0.0.1"}});
    client.set_ca_cert_path(serviceTestFile("ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(60, 0);
    const httplib::Headers headers{{"Tessaron-Authorization", "made-up-token"}};
    // Only "GET" is told apart: a call with another method name goes out as a POST with the JSON
    // body.
    const auto result = method == "GET" ? client.Get(path.c_str(), headers)
                                        : client.Post(path.c_str(), headers, body, "application/json");
    if (!result)
        return {};
    // A missing Retry-After header comes back as an empty string, which the tests compare with "".
    return {result->status, result->get_header_value("Retry-After")};
}

json newUser(int i) {
    return json{{"username", "new" + std::to_string(i) + "@example.com"}, {"isIdpUser", "True"}};
}

// Creates users new0.. newN-1, each from a thread of its own, all at once.
std::vector<Answer> createAtOnce(const CloudSimulator &sim, int count) {
    // The vector has its full size before a thread starts and never grows, so each thread writes
    // to a slot of its own and no lock is needed. The joins below make the results visible to the
    // caller.
    std::vector<Answer> answers(count);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop changes it while earlier threads are still
    // starting.
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] { answers[i] = send(sim, "POST", "/api/v1/users", newUser(i).dump()); });
    for (auto &thread : threads)
        thread.join();
    return answers;
}

// mkstemp creates the file and writes the chosen name over the X's, so the pattern must be a
// writable array. Only the name is needed, hence the close; the caller removes the file.
std::string temporaryFile() {
    char pattern[] = "/tmp/tessaron-cloudsim-log-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0)
        throw std::runtime_error("cannot make a temporary file");
    close(fd);
    return pattern;
}

// Sends 16 creations against a limit of 5 and compares four views of the outcome: the clients'
// answers, the simulator's record, the users it holds and its log file.
TEST(CloudSimulatorBusy, PastTheRateAnswers429AndDoesNothingAndTheRecordTellsWhich) {
    const std::string log = temporaryFile();
    CloudSimulatorOptions options;
    options.rateLimit = 5;
    options.logFile = log;
    auto sim = startTestSimulator(options);

    const auto answers = createAtOnce(*sim, 16);
    const auto record = sim->requests();
    // Requests that were pushed back are recorded too, so the count is that of all requests sent,
    // not of users created.
    ASSERT_EQ(record.size(), 16u);

    std::set<std::string> acted;
    // The earliest and latest times are searched for, so the check does not depend on the record
    // being in order of answering.
    long long first = record.front().answeredAtMs, last = first;
    for (const auto &request : record) {
        first = std::min(first, request.answeredAtMs);
        last = std::max(last, request.answeredAtMs);
        ASSERT_TRUE(request.status == 200 || request.status == 429) << request.status;
        EXPECT_EQ(request.pushedBack, request.status == 429);
        if (request.status == 200)
            acted.insert(text::parseOrderedJson(request.body)["username"].get<std::string>());
    }
    for (const auto &answer : answers)
        if (answer.status == 429) {
            EXPECT_EQ(answer.retryAfter, "1");
        } else {
            EXPECT_EQ(answer.status, 200);
        }
    // All 16 usually arrive within one second; on a slow machine each further second lets 5 more through.
    const long long seconds = (last - first) / 1000 + 1;
    // The upper bound follows the time taken: a spread of 400 ms gives 400 / 1000 + 1 = 1 second
    // and at most 5 users, while 1300 ms gives 2 seconds and at most 10.
    EXPECT_GE(acted.size(), 5u);
    EXPECT_LE(acted.size(), static_cast<std::size_t>(5 * seconds));
    if (seconds == 1) {
        EXPECT_EQ(acted.size(), 5u);
    }
    // The cloud holds exactly the users whose requests it acted on.
    std::set<std::string> held;
    // Comparing names, not just counts, catches a user created by a request that was answered 429
    // as well as one lost after a 200.
    for (const auto &user : sim->users())
        held.insert(user["username"].get<std::string>());
    EXPECT_EQ(held, acted);

    // A second after the last answer the window has slid past every one of them.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(send(*sim, "GET", "/api/v1/users/search?_skip=0").status, 200);

    // The log file says the same, line by line.
    sim->stop();
    std::ifstream in(log);
    std::string line;
    std::size_t lines = 0;
    for (; std::getline(in, line); ++lines) {
        const json entry = text::parseOrderedJson(line);
        const int status = entry.at("status").get<int>();
        EXPECT_TRUE(status == 200 || status == 429) << line;
        EXPECT_EQ(entry.at("pushedBack").get<bool>(), status == 429) << line;
        EXPECT_GT(entry.at("answeredAtMs").get<long long>(), 0) << line;
        EXPECT_GT(entry.at("clientPort").get<int>(), 0) << line;
        EXPECT_GE(entry.at("earlierOnConnection").get<int>(), 0) << line;
    }
    // The 16 creations and the one search after the pause make 17 lines.
    EXPECT_EQ(lines, 17u);
    std::remove(log.c_str());
}

TEST(CloudSimulatorBusy, EveryKthRequestIsAnswered503AndLeavesScriptsForTheNext) {
    struct Case {
        int busyEvery;
        const char *statuses; // of requests 1 to 7, "." for an ordinary answer and "B" for 503
    };
    // 0 turns the busy answers off, 1 hits each request, and 3 hits those whose number is a
    // multiple of three: 3 and 6 of the seven.
    const Case cases[] = {{0, "......."}, {1, "BBBBBBB"}, {3, "..B..B."}};
    for (const auto &c : cases) {
        SCOPED_TRACE("busy every " + std::to_string(c.busyEvery));
        CloudSimulatorOptions options;
        options.busyEvery = c.busyEvery;
        auto sim = startTestSimulator(options);
        for (int i = 0; i < 7; ++i) {
            const Answer answer = send(*sim, "POST", "/api/v1/users", newUser(i).dump());
            if (c.statuses[i] == 'B') {
                EXPECT_EQ(answer.status, 503) << "request " << i + 1;
                EXPECT_EQ(answer.retryAfter, "1");
                // A busy answer must leave no trace: the user it asked for does not exist
                // afterwards.
                EXPECT_FALSE(sim->user(newUser(i)["username"].get<std::string>())) << "request " << i + 1;
            } else {
                EXPECT_EQ(answer.status, 200) << "request " << i + 1;
                EXPECT_EQ(answer.retryAfter, "");
            }
        }
        const auto record = sim->requests();
        ASSERT_EQ(record.size(), 7u);
        // The requests went out one after another, so entry i of the record belongs to request i +
        // 1 and to character i of the pattern.
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(record[i].pushedBack, c.statuses[i] == 'B') << "request " << i + 1;
    }

    // A scripted answer waits for a request that the cloud takes up.
    CloudSimulatorOptions options;
    // With every second request busy, request 1 takes the first 418. Request 2 gets 503 and leaves
    // the second 418 in place, and request 3 then receives it.
    options.busyEvery = 2;
    auto sim = startTestSimulator(options);
    ScriptedAnswer teapot;
    teapot.status = 418;
    sim->answerNext(teapot);
    EXPECT_EQ(send(*sim, "GET", "/api/v1/users/search").status, 418);
    sim->answerNext(teapot);
    EXPECT_EQ(send(*sim, "GET", "/api/v1/users/search").status, 503);
    EXPECT_EQ(send(*sim, "GET", "/api/v1/users/search").status, 418);
}

TEST(CloudSimulatorBusy, SixteenRequestsAreServedAtOnce) {
    auto sim = startTestSimulator();
    ScriptedAnswer held;
    // The delay is longer than the 30 s for which the loop below polls, so no held answer falls
    // due while the requests are still being counted.
    held.delay = 60s; // cut short by stop()
    sim->answerPath("/held", held);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] { send(*sim, "GET", "/held"); });
    // Every one of them is taken up while none has been answered yet.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A request shows up in requests() before it is answered, which is what makes this wait
    // possible. The deadline turns a simulator that serves fewer at once into a failed count
    // instead of an endless loop.
    while (sim->requests().size() < 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const auto record = sim->requests();
    // The snapshot is taken before this call, while the answers are still held back. The joins
    // come after it, because each thread sits in send() until its request ends.
    sim->stop();
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(record.size(), 16u);
    // Status 0 in the record means that no answer had been given when the snapshot was taken.
    for (const auto &request : record)
        EXPECT_EQ(request.status, 0);
}

TEST(CloudSimulatorBusy, TheProgramTakesOnlyWholeNumbersForItsFlags) {
    // Gives the raw status from pclose, or -1 if the pipe could not be opened. The tests only ask
    // whether it is 0, so it is not decoded. Standard error is joined to the output because the
    // messages are searched for there.
    const auto run = [](const std::string &arguments) {
        std::string output;
        FILE *pipe = popen((std::string(TESSARON_CLOUDSIM) + " " + arguments + " 2>&1").c_str(), "r");
        char buffer[512];
        while (pipe && fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        const int status = pipe ? pclose(pipe) : -1;
        return std::make_pair(status, output);
    };
    const auto help = run("--help");
    EXPECT_EQ(help.first, 0);
    EXPECT_NE(help.second.find("--rate-limit N"), std::string::npos) << help.second;
    EXPECT_NE(help.second.find("--busy-every K"), std::string::npos) << help.second;
    // In turn: a negative number, trailing letters, an empty argument (the shell removes the
    // quotes), a number too large for the flag, an exponent, and a flag with no value after it.
    for (const char *bad : {"--rate-limit -1", "--rate-limit 2x", "--busy-every ''", "--busy-every 99999999",
                            "--latency 1e3", "--busy-every"}) {
        SCOPED_TRACE(bad);
        // The complaint must be about the flag under test, although x and y are only placeholder
        // names for the certificate and key.
        const auto result = run(std::string("--cert x --key y ") + bad);
        EXPECT_NE(result.first, 0);
        EXPECT_TRUE(result.second.find("needs a whole number") != std::string::npos ||
                    result.second.find("needs a value") != std::string::npos)
            << result.second;
    }
    EXPECT_NE(help.second.find("--answer PATH STATUS FILE"), std::string::npos) << help.second;
    const struct {
        const char *arguments;
        const char *says;
    } answers[] = {
        {"--answer /api/v1/users 40 /dev/null", "needs a status of three digits"},
        {"--answer /api/v1/users 400 /nonexistent/answer.json", "cannot read the answer file"},
        {"--answer /api/v1/users 400", "needs a value"},
    };
    for (const auto &c : answers) {
        SCOPED_TRACE(c.arguments);
        // The cases are a status of two digits, a file that does not exist, and an --answer with
        // only two of its three values.
        const auto result = run(std::string("--cert x --key y ") + c.arguments);
        EXPECT_NE(result.first, 0);
        EXPECT_NE(result.second.find(c.says), std::string::npos) << result.second;
    }
}

// A scripted answer of several MB goes out whole to every request to its path, many at once.
TEST(CloudSimulatorScripts, ALargePathAnswerIsSentWholeToRequestsAtOnce) {
    std::unique_ptr<CloudSimulator> sim = startTestSimulator();
    std::string body = "{\"error\":\"";
    // The opening is 10 bytes and each round adds 8, so the loop stops at 3145730 bytes, just past
    // 3 MiB (3145728); the closing two characters make 3145732.
    while (body.size() < (std::size_t(3) << 20))
        body += "refused ";
    body += "\"}";
    sim->answerPath("/api/v1/users", {400, body, "application/json", {}, {}});
    std::vector<std::string> received(8);
    std::vector<int> statuses(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < received.size(); ++i)
        threads.emplace_back([&, i] {
            // send() keeps only the status and one header, so the request is written out here to
            // keep the body as well.
            httplib::SSLClient client(sim->restHost(), sim->port());
            client.set_hostname_addr_map({{sim->restHost(), "127.0.0.1"}});
            client.set_ca_cert_path(serviceTestFile("ca.pem").c_str());
            client.enable_server_certificate_verification(true);
            client.set_read_timeout(60, 0);
            // A request that fails leaves status 0 and an empty body in its slot, and the checks
            // below report it.
            if (const auto result = client.Post("/api/v1/users", {}, "{}", "application/json")) {
                statuses[i] = result->status;
                received[i] = result->body;
            }
        });
    for (auto &thread : threads)
        thread.join();
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(statuses[i], 400);
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text; the size
        // is enough to show a cut-off answer.
        EXPECT_TRUE(received[i] == body) << "answer " << i << ": " << received[i].size() << " bytes";
    }
}

} // namespace
