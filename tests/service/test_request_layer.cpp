// The request layer without a window: what it refuses to send, the limits it sets, and the secrets it writes itself.
#include "buildconfig.h"
#include "service/addressing.h"
#include "service/encoding.h"
#include "service/requestlayer.h"
#include "tests/service/servicetestsupport.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

const char kToken[] = "Made-up token/+=9";

class RequestLayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CloudSimulatorOptions options;
        options.token = kToken;
        sim = startTestSimulator(options).release();
    }
    static void TearDownTestSuite() { delete sim; }
    void SetUp() override {
        sim->clearRequests();
        sim->clearScripts();
    }

    struct Result {
        RequestOutcome outcome;
        std::vector<std::string> trace;
    };
    Result perform(const ServiceRequest &request) {
        Result result;
        result.outcome = sendRequest(client, request, [&](const std::string &line) { result.trace.push_back(line); });
        return result;
    }

    static CloudSimulator *sim;
    HttpClient client{{{}, serviceTestFile("ca.pem"), sim->connectTo()}};
};

CloudSimulator *RequestLayerTest::sim = nullptr;

TEST_F(RequestLayerTest, ATargetOutsideTheDomainIsNotSent) {
    // Every host reaches the simulator (CONNECT_TO), so anything sent would show up there.
    const std::string domain = buildconfig::serviceDomain;
    const char *names[] = {
        "acme:443/lab", "evil.example#", "user@evil.example", "evil.example?", "evil.example\\", " ", "",
        "127.0.0.1",    "2130706433#"};
    for (const std::string name : names) {
        for (const std::string &target :
             {"https://" + name + ".app." + domain + "/api/v1/users",
              "https://" + name + "." + domain + "/services/handsets?operation=list&securityToken=" + kToken}) {
            SCOPED_TRACE(target);
            ServiceRequest call;
            call.method = "POST";
            call.target = target;
            call.token = kToken;
            call.cloudUrl = "https://" + name;
            const Result result = perform(call);
            ASSERT_EQ(result.outcome.verdict, Verdict::NoResponse);
            EXPECT_EQ(result.outcome.status(), "Failed");
            EXPECT_EQ(result.outcome.message(), kRowFailureMessage);
            EXPECT_FALSE(result.outcome.response.has_value());
            const std::string text = result.outcome.reason;
            EXPECT_EQ(text.rfind("The Cloud URL \"https://" + name + "\" does not name a cloud under " + domain, 0), 0u)
                << text;
            EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        }
    }
    // Without the Cloud URL, the address is named, its token masked.
    ServiceRequest call;
    call.method = "POST";
    call.target = "https://evil.example#." + domain + "/services/handsets?operation=list&securityToken=1";
    const Result result = perform(call);
    ASSERT_EQ(result.outcome.verdict, Verdict::NoResponse);
    EXPECT_EQ(result.outcome.reason,
              "The address https://evil.example#." + domain +
                  "/services/handsets?operation=list&securityToken=******** does not name a cloud under " + domain +
                  " (the address's host is \"evil.example\"); nothing was sent");
    EXPECT_TRUE(sim->requests().empty());

    // The simulator's own names pass.
    call.target = baseUri("acme", domain) + "api/v1/users/search?_skip=0";
    call.method = "GET";
    call.token = kToken;
    EXPECT_EQ(perform(call).outcome.verdict, Verdict::Accepted);
    EXPECT_EQ(sim->requests().size(), 1u);
}

TEST_F(RequestLayerTest, SecretsItWritesItselfAreMaskedWhateverTheirLength) {
    // Token "1", token " " and proxy password "E": masked in the header, the devices query and the proxy URL,
    // while the other "1", " " and "E" of every line stay as they are.
    const std::string domain = buildconfig::serviceDomain;
    struct Case {
        const char *token;
        const char *proxyPassword;
        const char *bodyPassword;
    };
    const Case cases[] = {{"1", "E", "x"}, {" ", "E", " "}, {"1", "", "1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("[") + c.token + "|" + c.proxyPassword + "]");
        const ProxySettings proxy{true, "http://127.0.0.1", "1", true, "tester", c.proxyPassword};
        const std::string proxyUrl =
            std::string("http://tester:") + (*c.proxyPassword ? "********" : "") + "@127.0.0.1:1";

        ServiceRequest devices;
        devices.method = "POST";
        devices.target =
            devicesBaseUri("acme", domain) + "services/handsets?operation=list&securityToken=" + percentEncode(c.token);
        devices.secrets = {c.token};
        devices.proxy = proxy;
        Result result = perform(devices);
        // The last line is the failure line.
        EXPECT_EQ(result.trace, (std::vector<std::string>{
                                    "proxy checked", "http://127.0.0.1:1", proxyUrl,
                                    "POST https://acme." + domain +
                                        "/services/handsets?operation=list&securityToken=******** through proxy " +
                                        proxyUrl + ", time-out 10 s",
                                    result.outcome.reason}));
        ASSERT_EQ(result.outcome.verdict, Verdict::NoResponse);
        EXPECT_EQ(result.outcome.reason.rfind("POST https://acme." + domain +
                                                  "/services/handsets?operation=list&securityToken=******** failed: ",
                                              0),
                  0u)
            << result.outcome.reason;

        ServiceRequest create;
        create.method = "POST";
        create.target = baseUri("acme", domain) + "api/v1/users";
        create.token = c.token;
        create.body = nlohmann::ordered_json{{"username", "E1 @example.com"}, {"password", c.bodyPassword}};
        create.proxy = proxy;
        result = perform(create);
        ASSERT_EQ(result.trace.size(), 5u);
        EXPECT_EQ(result.trace[3],
                  "POST https://acme.app." + domain + "/api/v1/users through proxy " + proxyUrl +
                      ", time-out 10 s, body {\"username\":\"E1 @example.com\",\"password\":\"********\"}"
                      ", Tessaron-Authorization: ********");
    }
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(RequestLayerTest, ABodyPastItsLimitTakesTheFailurePath) {
    sim->answerNext({200, std::string(5000, 'x'), "text/plain", {}, {}});
    ServiceRequest call;
    call.method = "GET";
    call.target = sim->baseUri() + "api/v1/users/search?_skip=0";
    call.token = kToken;
    call.maxBodyBytes = 4096;
    const Result result = perform(call);
    ASSERT_EQ(result.outcome.verdict, Verdict::NoResponse);
    EXPECT_EQ(result.outcome.message(), kRowFailureMessage);
    EXPECT_FALSE(result.outcome.response.has_value());
    EXPECT_NE(result.outcome.reason.find("failed: the response body is larger than the limit of 4096 bytes"),
              std::string::npos)
        << result.outcome.reason;
}

// The answer to a batch row keeps only the start of a long body, however long: the rest is checked as it arrives
// (its UTF-8, the token check's phrases) and counted. The user search and the handset list keep theirs whole.
TEST_F(RequestLayerTest, ARowsLongBodyIsKeptInPartAndCheckedWhole) {
    const std::string four = "\xF0\x9F\x98\x80"; // one character, four bytes
    std::string characters;
    for (std::size_t i = 0; characters.size() < (std::size_t(3) << 20); ++i)
        characters += i % 3 ? four : "x";
    const struct {
        const char *name;
        std::string body;
        Verdict verdict;
        TokenProblem token;
    } cases[] = {
        {"refused, the token check's phrase at the end", characters + "\"bad credentials\"", Verdict::Refused,
         TokenProblem::Rejected},
        {"refused, expired at the end", characters + "Offline user session not found", Verdict::Refused,
         TokenProblem::Expired},
        {"refused, no phrase", characters + "}", Verdict::Refused, TokenProblem::None},
        {"refused, not UTF-8 at the end", characters + "bad credentials\xFF", Verdict::NotUtf8, TokenProblem::None},
        {"refused, ends inside a character", characters + four.substr(0, 3), Verdict::NotUtf8, TokenProblem::None},
    };
    RequestSettings settings;
    settings.token = kToken;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim->answerNext({400, c.body, "application/json", {}, {}});
        const Result result =
            perform(makeRequest(RequestCall::Delete, sim->baseUri() + "api/v1/users?username=a", {}, settings));
        const RequestOutcome &outcome = result.outcome;
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.verdict, c.verdict);
        EXPECT_EQ(outcome.tokenCheck, c.token);
        const HttpResponse &response = *outcome.response;
        EXPECT_LE(response.body.size(), kRowBodyKeptBytes);
        EXPECT_GT(response.body.size(), kRowBodyKeptBytes - 4);
        EXPECT_EQ(response.body.size() + response.bodyLeftOut, c.body.size());
        EXPECT_EQ(response.body, c.body.substr(0, response.body.size()));
        if (c.verdict == Verdict::Refused) {
            EXPECT_TRUE(text::isValidUtf8(response.body)); // no character cut in two
            EXPECT_EQ(outcome.message(), text::firstCharacters(c.body, kMaxMessageCharacters));
            EXPECT_EQ(consoleBody(outcome.text(), response.bodyLeftOut),
                      consoleBody(c.body)); // the console line as for the whole body
        } else {
            EXPECT_EQ(outcome.message(), kRowFailureMessage);
        }
    }

    // Pages and the handset list keep every byte.
    sim->answerNext({200, characters, "application/json", {}, {}});
    const Result page =
        perform(makeRequest(RequestCall::Get, sim->baseUri() + "api/v1/users/search?_skip=0", std::nullopt, settings));
    ASSERT_TRUE(page.outcome.response);
    EXPECT_EQ(page.outcome.response->body.size(), characters.size());
    EXPECT_EQ(page.outcome.response->bodyLeftOut, 0u);
    for (const RequestCall call : {RequestCall::PostWithData, RequestCall::PatchWithData, RequestCall::Delete})
        EXPECT_EQ(makeRequest(call, "https://acme.app.tessaron.com/api/v1/users", {}, settings).keepBodyBytes,
                  kRowBodyKeptBytes);
    for (const RequestCall call : {RequestCall::Get, RequestCall::Post})
        EXPECT_EQ(makeRequest(call, "https://acme.app.tessaron.com/", {}, settings).keepBodyBytes,
                  std::numeric_limits<std::size_t>::max());
}

TEST_F(RequestLayerTest, TheVerdictAndTheRecordedPairAreDecidedOnce) {
    const std::string notText = "caf\xE9";
    const struct {
        const char *name;
        std::optional<ScriptedAnswer> answer; // none: the address cannot be reached
        Verdict verdict;
        std::string status, message, text;
        bool failed;
    } cases[] = {
        {"200", ScriptedAnswer{200, "{\"id\":1}", "application/json", {}, {}}, Verdict::Accepted, "Success", "Success",
         "{\"id\":1}", false},
        {"201", ScriptedAnswer{201, "made", "text/plain", {}, {}}, Verdict::Refused, "Failed", "made", "made", false},
        {"204 empty", ScriptedAnswer{204, "", "text/plain", {}, {}}, Verdict::Refused, "Failed", "", "", false},
        {"400 not UTF-8", ScriptedAnswer{400, notText, "text/plain", {}, {}}, Verdict::NotUtf8, "Failed",
         kRowFailureMessage, "", true},
        {"200 not UTF-8", ScriptedAnswer{200, notText, "text/plain", {}, {}}, Verdict::NotUtf8, "Success", "Success",
         "", false},
        {"no response", std::nullopt, Verdict::NoResponse, "Failed", kRowFailureMessage, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RequestSettings settings;
        settings.token = kToken;
        if (!c.answer) // a proxy that listens nowhere
            settings.proxy = {true, "http://127.0.0.1", "1", false, "", ""};
        else
            sim->answerNext(*c.answer);
        for (const bool quiet : {false, true}) {
            ServiceRequest request = makeRequest(quiet ? RequestCall::Get : RequestCall::Delete,
                                                 sim->baseUri() + "api/v1/users?username=a", std::nullopt, settings);
            ASSERT_EQ(request.quiet, quiet);
            if (c.answer && quiet)
                sim->answerNext(*c.answer);
            const Result result = perform(request);
            const RequestOutcome &outcome = result.outcome;
            EXPECT_EQ(outcome.verdict, c.verdict);
            EXPECT_EQ(outcome.status(), c.status);
            EXPECT_EQ(outcome.message(), c.message);
            EXPECT_EQ(outcome.text(), c.text);
            EXPECT_EQ(outcome.failed(), c.failed);
            EXPECT_EQ(outcome.response.has_value(), c.verdict != Verdict::NoResponse);
            EXPECT_EQ(outcome.reason.empty(), c.verdict == Verdict::Accepted || c.verdict == Verdict::Refused);
            // The failure path's line is written by the layer, except for the quiet user search.
            const bool lineWritten = !result.trace.empty() && result.trace.back() == outcome.reason;
            EXPECT_EQ(lineWritten, c.failed && !quiet) << testing::PrintToString(result.trace);
            if (c.verdict == Verdict::NotUtf8) {
                EXPECT_EQ(outcome.response->body, notText);
                EXPECT_NE(outcome.reason.find(" and a body that is not valid UTF-8"), std::string::npos);
            }
        }
    }
}

TEST(RequestVerdict, BodiesAreTextOnlyWhenStrictlyValidUtf8) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII {\"a\":1}", true},
        {"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80", true}, // 2, 3 and 4 byte forms
        {"\xF4\x8F\xBF\xBF", true},                         // U+10FFFF
        {std::string("nul\0inside", 10), true},
        {"\xC3", false}, // cut short
        {"\xE2\x82", false},
        {"\xC0\xAF", false}, // overlong
        {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xFF", false},
        {"\x80", false},       // lone continuation
        {"ok\xC3\x28", false}, // bad continuation
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const RequestOutcome refused = verdictOn({400, c.bytes}, "GET x");
        EXPECT_EQ(refused.verdict, c.valid ? Verdict::Refused : Verdict::NotUtf8);
        EXPECT_EQ(refused.message(), c.valid ? c.bytes : std::string(kRowFailureMessage));
        EXPECT_EQ(refused.text(), c.valid ? c.bytes : std::string());
        const RequestOutcome accepted = verdictOn({200, c.bytes}, "GET x");
        EXPECT_EQ(accepted.verdict, c.valid ? Verdict::Accepted : Verdict::NotUtf8);
        EXPECT_EQ(accepted.message(), "Success");
    }
}

TEST(RequestVerdict, ARefusedBodyIsRecordedWithAtMostOneCellOfCharacters) {
    const std::string four = "\xF0\x9F\x98\x80"; // one character, four bytes
    std::string atLimit;
    for (std::size_t i = 0; i < kMaxMessageCharacters; ++i)
        atLimit += i % 2 ? four : "x";
    const RequestOutcome whole = verdictOn({500, atLimit}, "GET x");
    EXPECT_EQ(whole.message(), atLimit);
    const RequestOutcome cut = verdictOn({500, atLimit + four + "tail"}, "GET x");
    EXPECT_EQ(cut.message(), atLimit);
    EXPECT_EQ(cut.text(), atLimit + four + "tail"); // the body itself stays whole

    EXPECT_EQ(consoleBody(std::string(4096, 'x')), std::string(4096, 'x'));
    EXPECT_EQ(consoleBody(std::string(4097, 'x')), std::string(4096, 'x') + " [1 more byte left out]");
    // 4,096 bytes would end inside the character that starts at byte 4,094.
    EXPECT_EQ(consoleBody(std::string(4094, 'x') + four + "y"), std::string(4094, 'x') + " [5 more bytes left out]");
}

TEST(RequestValue, EachKindIsMadeWithTheSettingsOfTheMoment) {
    RequestSettings settings;
    settings.token = "Made-up token";
    settings.cloudUrl = "acme";
    settings.proxy = {true, "http://proxy", "3128", true, "bob", "pw"};
    const nlohmann::ordered_json body = {{"username", "a"}};
    const struct {
        RequestCall call;
        const char *method;
        bool authorized, withBody, quiet;
    } kinds[] = {
        {RequestCall::PostWithData, "POST", true, true, false},
        {RequestCall::PatchWithData, "PATCH", true, true, false},
        {RequestCall::Delete, "DELETE", true, false, false},
        {RequestCall::Post, "POST", false, false, false},
        {RequestCall::Get, "GET", true, false, true},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.method);
        const ServiceRequest request = makeRequest(k.call, "https://t/", body, settings, {"row-secret"});
        EXPECT_EQ(request.method, k.method);
        EXPECT_EQ(request.target, "https://t/");
        EXPECT_EQ(request.token.has_value(), k.authorized);
        EXPECT_EQ(request.body.has_value(), k.withBody);
        EXPECT_EQ(request.quiet, k.quiet);
        EXPECT_EQ(request.cloudUrl, settings.cloudUrl);
        EXPECT_EQ(request.proxy.password, "pw");
        // A token that travels in the query is masked all the same.
        const std::vector<std::string> secrets = k.authorized ? std::vector<std::string>{"row-secret"}
                                                              : std::vector<std::string>{"row-secret", "Made-up token"};
        EXPECT_EQ(request.secrets, secrets);
    }
    // Fields that the settings switch off do not go into the request.
    settings.proxy.credentials = false;
    ServiceRequest request = makeRequest(RequestCall::Get, "https://t/", std::nullopt, settings);
    EXPECT_TRUE(request.proxy.enabled);
    EXPECT_EQ(request.proxy.user, "");
    EXPECT_EQ(request.proxy.password, "");
    settings.proxy.enabled = false;
    request = makeRequest(RequestCall::Get, "https://t/", std::nullopt, settings);
    EXPECT_EQ(request.proxy.host, "");
}

TEST_F(RequestLayerTest, AProxyUserNameWithALineBreakOrNulIsNotSent) {
    TinyProxy proxy;
    for (const std::string &user :
         {std::string("bob\r\nX-Forged: 1"), std::string("bob\n"), std::string("bob\0x", 5)}) {
        SCOPED_TRACE(testing::PrintToString(user));
        RequestSettings settings;
        settings.token = kToken;
        settings.proxy = {true, "http://127.0.0.1", std::to_string(proxy.port()), true, user, "pw"};
        const Result result = perform(
            makeRequest(RequestCall::Get, sim->baseUri() + "api/v1/users/search?_skip=0", std::nullopt, settings));
        EXPECT_EQ(result.outcome.verdict, Verdict::NoResponse);
        EXPECT_NE(result.outcome.reason.find("was not sent: the proxy user name holds a "), std::string::npos)
            << result.outcome.reason;
        // Nothing of it reaches a console line.
        EXPECT_TRUE(result.trace.empty()) << testing::PrintToString(result.trace);
    }
    EXPECT_TRUE(sim->requests().empty());
    // The same user name without credentials is not used, so nothing stops the request.
    RequestSettings settings;
    settings.token = kToken;
    settings.proxy = {true, "http://127.0.0.1", std::to_string(proxy.port()), false, "bob\r\n", ""};
    EXPECT_EQ(
        perform(makeRequest(RequestCall::Get, sim->baseUri() + "api/v1/users/search?_skip=0", std::nullopt, settings))
            .outcome.verdict,
        Verdict::Accepted);
}

TEST_F(RequestLayerTest, AFrontEndWithoutAFormSendsThroughTheProxyOfItsOwnSettings) {
    TinyProxy proxy("tester", "Made.up-pw_7");
    RequestSettings settings;
    settings.token = kToken;
    settings.proxy = {true, "http://127.0.0.1", std::to_string(proxy.port()), true, "tester", "Made.up-pw_7"};
    const Result result = perform(
        makeRequest(RequestCall::Get, baseUri("acme", buildconfig::serviceDomain) + "api/v1/users/search?_skip=0",
                    std::nullopt, settings));
    EXPECT_EQ(result.outcome.verdict, Verdict::Accepted) << result.outcome.reason;
    ASSERT_FALSE(result.trace.empty());
    EXPECT_EQ(result.trace.front(), "proxy checked");
    for (const std::string &line : result.trace)
        EXPECT_EQ(line.find("Made.up-pw_7"), std::string::npos) << line;
    EXPECT_EQ(sim->requests().size(), 1u);
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

} // namespace
