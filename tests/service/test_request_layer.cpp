// The request layer without a window: what it refuses to send, the limits it sets, and the secrets it writes itself.
#include "buildconfig.h"
#include "service/addressing.h"
#include "service/encoding.h"
#include "service/requestlayer.h"
#include "tests/service/servicetestsupport.h"

#include <gtest/gtest.h>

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
        CallOutcome outcome;
        std::vector<std::string> trace;
    };
    Result perform(const ServiceCall &call, const ProxyForm &proxy = {}) {
        Result result;
        result.outcome =
            performServiceCall(client, call, proxy, [&](const std::string &line) { result.trace.push_back(line); });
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
            ServiceCall call;
            call.method = "POST";
            call.target = target;
            call.token = kToken;
            call.cloudUrl = "https://" + name;
            const Result result = perform(call);
            ASSERT_TRUE(result.outcome.failure.has_value());
            EXPECT_EQ(result.outcome.status, "Failed");
            EXPECT_EQ(result.outcome.message, kRowFailureMessage);
            EXPECT_FALSE(result.outcome.response.has_value());
            const std::string text = result.outcome.failure->what();
            EXPECT_EQ(text.rfind("The Cloud URL \"https://" + name + "\" does not name a cloud under " + domain, 0), 0u)
                << text;
            EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        }
    }
    // Without the Cloud URL, the address is named, its token masked.
    ServiceCall call;
    call.method = "POST";
    call.target = "https://evil.example#." + domain + "/services/handsets?operation=list&securityToken=1";
    const Result result = perform(call);
    ASSERT_TRUE(result.outcome.failure.has_value());
    EXPECT_EQ(std::string(result.outcome.failure->what()),
              "The address https://evil.example#." + domain +
                  "/services/handsets?operation=list&securityToken=******** does not name a cloud under " + domain +
                  " (the address's host is \"evil.example\"); nothing was sent");
    EXPECT_TRUE(sim->requests().empty());

    // The simulator's own names pass.
    call.target = baseUri("acme", domain) + "api/v1/users/search?_skip=0";
    call.method = "GET";
    call.token = kToken;
    EXPECT_FALSE(perform(call).outcome.failure.has_value());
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
        ProxyForm proxy{true, "http://127.0.0.1", "1", true, "tester", c.proxyPassword};
        const std::string proxyUrl =
            std::string("http://tester:") + (*c.proxyPassword ? "********" : "") + "@127.0.0.1:1";

        ServiceCall devices;
        devices.method = "POST";
        devices.target =
            devicesBaseUri("acme", domain) + "services/handsets?operation=list&securityToken=" + percentEncode(c.token);
        devices.extraSecrets = {c.token};
        Result result = perform(devices, proxy);
        EXPECT_EQ(result.trace, (std::vector<std::string>{
                                    "proxy checked", "http://127.0.0.1:1", proxyUrl,
                                    "POST https://acme." + domain +
                                        "/services/handsets?operation=list&securityToken=******** through proxy " +
                                        proxyUrl + ", time-out 10 s"}));
        ASSERT_TRUE(result.outcome.failure.has_value());
        EXPECT_EQ(std::string(result.outcome.failure->what())
                      .rfind("POST https://acme." + domain +
                                 "/services/handsets?operation=list&securityToken=******** failed: ",
                             0),
                  0u)
            << result.outcome.failure->what();

        ServiceCall create;
        create.method = "POST";
        create.target = baseUri("acme", domain) + "api/v1/users";
        create.token = c.token;
        create.body = nlohmann::ordered_json{{"username", "E1 @example.com"}, {"password", c.bodyPassword}};
        result = perform(create, proxy);
        ASSERT_EQ(result.trace.size(), 4u);
        EXPECT_EQ(result.trace[3],
                  "POST https://acme.app." + domain + "/api/v1/users through proxy " + proxyUrl +
                      ", time-out 10 s, body {\"username\":\"E1 @example.com\",\"password\":\"********\"}"
                      ", Tessaron-Authorization: ********");
    }
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(RequestLayerTest, ABodyPastItsLimitTakesTheFailurePath) {
    sim->answerNext({200, std::string(5000, 'x'), "text/plain", {}, {}});
    ServiceCall call;
    call.method = "GET";
    call.target = sim->baseUri() + "api/v1/users/search?_skip=0";
    call.token = kToken;
    call.maxBodyBytes = 4096;
    const Result result = perform(call);
    ASSERT_TRUE(result.outcome.failure.has_value());
    EXPECT_EQ(result.outcome.message, kRowFailureMessage);
    EXPECT_FALSE(result.outcome.response.has_value());
    EXPECT_NE(std::string(result.outcome.failure->what())
                  .find("failed: the response body is larger than the limit of 4096 bytes"),
              std::string::npos)
        << result.outcome.failure->what();
}

} // namespace
