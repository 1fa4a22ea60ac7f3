// The form's request operations, addresses and token check on a real window, against the simulator and tinyproxy.
#include "app/ui_mainwindow.h"
#include "buildconfig.h"
#include "service/encoding.h"
#include "service/httpclient.h"
#include "settings/credentialstore.h"
#include "tests/service/servicetestsupport.h"
#include "tests/support/memorystore.h"
#include "tests/support/testsupport.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace {

const char kToken[] = "Made-up token/+=9";
const char kProxyUser[] = "tester";
const char kProxyPassword[] = "Made.up-pw_7";
const char kBodyPassword[] = "Row-Pa55 word!";
const char kRowFailure[] = "Please check the details entered and try again";

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

enum class Route { Direct, Proxy, ProxyWithCredentials };

class RequestOpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CloudSimulatorOptions options;
        options.token = kToken;
        sim = startTestSimulator(options).release();
        untrusted = startTestSimulator({}, false).release();
        authProxy = new TinyProxy(kProxyUser, kProxyPassword);
        openProxy = new TinyProxy();
    }
    static void TearDownTestSuite() {
        delete sim;
        delete untrusted;
        delete authProxy;
        delete openProxy;
    }

    void SetUp() override {
        sim->clearRequests();
        sim->clearScripts();
        ui.adminSecToken = kToken;
        ui.cloudUrl = "https://acme." + std::string(buildconfig::serviceDomain);
    }

    void route(Route r, const std::string &password = kProxyPassword) {
        ui.Proxy_CheckBox->setChecked(r != Route::Direct);
        ui.Proxy_Credentials->setChecked(r == Route::ProxyWithCredentials);
        const TinyProxy *proxy = r == Route::ProxyWithCredentials ? authProxy : openProxy;
        ui.Proxy_Host_Text->setText(r == Route::Proxy ? "127.0.0.1" : "http://127.0.0.1");
        ui.Proxy_Port_Text->setText(QString::number(proxy->port()));
        ui.Proxy_User_Text->setText(kProxyUser);
        ui.Proxy_Passwd_Text->setText(QString::fromStdString(password));
    }

    // Runs the action with the console and the error records captured, and checks that no secret shows.
    struct Output {
        std::string console, errors;
    };
    Output captured(const std::function<void()> &action) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        action();
        Output out{::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
        const std::string token = kToken;
        const std::string password = ui.Proxy_Passwd_Text->text().toStdString();
        for (const std::string &secret : {token, percentEncode(token), formEncode(token), password,
                                          formEncode(password), std::string(kBodyPassword)}) {
            if (secret.empty())
                continue;
            EXPECT_EQ(out.console.find(secret), std::string::npos) << "secret in the console";
            EXPECT_EQ(out.errors.find(secret), std::string::npos) << "secret in an error record";
        }
        return out;
    }

    nlohmann::ordered_json userBody(const std::string &username, const std::string &firstName) const {
        nlohmann::ordered_json body;
        body["username"] = username;
        body["firstName"] = firstName;
        body["lastName"] = "Zed";
        body["email"] = username;
        body["roles"] = nlohmann::ordered_json::parse("[\"USER\"]");
        body["enabled"] = "True";
        body["isIdpUser"] = "False";
        body["password"] = kBodyPassword;
        return body;
    }

    void expectLastOutcome(const std::string &status, const std::string &message) {
        ASSERT_FALSE(ui.requestStatus.empty());
        ASSERT_EQ(ui.requestStatus.size(), ui.requestResponse.size());
        EXPECT_EQ(ui.requestStatus.back(), status);
        EXPECT_EQ(ui.requestResponse.back(), message);
    }

    static CloudSimulator *sim;
    static CloudSimulator *untrusted;
    static TinyProxy *authProxy;
    static TinyProxy *openProxy;
    ScopedWorkDir dir;
    // The cloud "refused" reaches a port where nothing listens, "untrusted" a server whose certificate nobody
    // trusts; every other name reaches the simulator.
    static HttpClientOptions clientOptions() {
        const std::string domain = buildconfig::serviceDomain;
        std::vector<std::string> connectTo = {
            "refused.app." + domain + ":443:127.0.0.1:1",
            "untrusted.app." + domain + ":443:127.0.0.1:" + std::to_string(untrusted->port()),
        };
        for (const std::string &any : sim->connectTo())
            connectTo.push_back(any);
        return {{}, serviceTestFile("ca.pem"), connectTo};
    }

    QMainWindow window;
    Ui_MainWindow ui{&window, WindowParts{std::make_unique<MemoryStore>(), clientOptions(), nullptr}};
};

CloudSimulator *RequestOpsTest::sim = nullptr;
CloudSimulator *RequestOpsTest::untrusted = nullptr;
TinyProxy *RequestOpsTest::authProxy = nullptr;
TinyProxy *RequestOpsTest::openProxy = nullptr;

TEST_F(RequestOpsTest, AddressesAndTokenCheckOnTheForm) {
    const std::string domain = buildconfig::serviceDomain;
    ui.cloudUrl = "http://acme." + domain + "/lab";
    EXPECT_EQ(ui.getBaseUri(), "https://acme.app." + domain + "/");
    EXPECT_EQ(ui.getDevicesBaseUri(), "https://acme." + domain + "/");

    bool result = true;
    auto dialogs = runAnsweringDialogs([&] { result = ui.validateAuth("{\"message\":\"bad credentials\"}"); });
    EXPECT_FALSE(result);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Failed"));
    EXPECT_EQ(dialogs[0].text, QStringLiteral("Wrong Security Token. Please try with new SecurityToken"));
    EXPECT_EQ(dialogs[0].icon, QMessageBox::Critical);

    dialogs = runAnsweringDialogs([&] { result = ui.validateAuth("Offline user session not found"); });
    EXPECT_FALSE(result);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, QStringLiteral("Your SecurityToken is expired. Please Regenerate and try again"));

    dialogs = runAnsweringDialogs([&] { result = ui.validateAuth(""); });
    EXPECT_TRUE(result);
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(RequestOpsTest, FiveKindsDirectAndThroughTheProxy) {
    for (const Route r : {Route::Direct, Route::Proxy, Route::ProxyWithCredentials}) {
        SCOPED_TRACE(static_cast<int>(r));
        route(r);
        sim->clearRequests();
        const std::string user = "ops" + std::to_string(static_cast<int>(r)) + "@example.com";
        const std::string base = ui.getBaseUri();
        const auto created = userBody(user, "\xC3\x84nne");
        auto changed = userBody(user, "Anne");
        changed.erase("roles");
        const std::string devicesTarget =
            ui.getDevicesBaseUri() + "services/handsets?operation=list&securityToken=" + percentEncode(kToken);

        struct Step {
            std::function<void()> call;
            const char *method;
            std::string target;
            bool authorized;
            std::string body;
            size_t traceLines; // through the proxy
        };
        const bool creds = r == Route::ProxyWithCredentials;
        const std::vector<Step> steps = {
            {[&] { ui.postRequestWithData(base + "api/v1/users", created); }, "POST", "/api/v1/users", true,
             created.dump(), creds ? 4u : 3u},
            {[&] { ui.patchRequestWithData(base + "api/v1/users", changed); }, "PATCH", "/api/v1/users", true,
             changed.dump(), creds ? 4u : 3u},
            {[&] { ui.getRequest(base + "api/v1/users/search?_skip=0"); }, "GET", "/api/v1/users/search?_skip=0", true,
             "", 3u},
            {[&] { ui.deleteRequest(base + "api/v1/users?username=" + percentEncode(user)); }, "DELETE",
             "/api/v1/users?username=" + percentEncode(user), true, "", creds ? 4u : 3u},
            {[&] { ui.postRequest(devicesTarget); }, "POST",
             "/services/handsets?operation=list&securityToken=" + percentEncode(kToken), false, "", creds ? 4u : 3u},
        };
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step &step = steps[i];
            SCOPED_TRACE(step.target);
            const Output out = captured(step.call);
            const auto seen = sim->requests();
            ASSERT_EQ(seen.size(), i + 1);
            const RecordedRequest &request = seen.back();
            EXPECT_EQ(request.method, step.method);
            EXPECT_EQ(request.target, step.target);
            EXPECT_EQ(request.header("Tessaron-Authorization"),
                      step.authorized ? std::optional<std::string>(kToken) : std::nullopt);
            EXPECT_EQ(request.body, step.body);
            EXPECT_EQ(request.status, 200);
            expectLastOutcome("Success", "Success");
            ASSERT_TRUE(ui.response.has_value());
            EXPECT_EQ(ui.response->status, 200);
            EXPECT_TRUE(out.errors.empty()) << out.errors;

            const auto trace = lines(out.console);
            if (r == Route::Direct) {
                EXPECT_TRUE(trace.empty()) << out.console;
                continue;
            }
            ASSERT_EQ(trace.size(), step.traceLines) << out.console;
            EXPECT_EQ(trace[0], "proxy checked");
            const std::string port = std::to_string((creds ? authProxy : openProxy)->port());
            if (creds && step.traceLines == 4) {
                EXPECT_EQ(trace[1], "http://127.0.0.1:" + port);
            }
            const std::string used = trace[trace.size() - 2];
            EXPECT_EQ(used, creds ? "http://tester:********@127.0.0.1:" + port : "127.0.0.1:" + port);
            EXPECT_NE(trace.back().find(step.method), std::string::npos);
            EXPECT_NE(trace.back().find(used), std::string::npos);
            EXPECT_NE(trace.back().find("10 s"), std::string::npos);
            EXPECT_EQ(trace.back().find("Tessaron-Authorization") != std::string::npos, step.authorized);
            if (!step.body.empty()) {
                EXPECT_NE(trace.back().find("\"username\":\"" + user + "\""), std::string::npos);
            }
        }
        // The created user arrived with its members in the order added.
        EXPECT_EQ(sim->requests()[0].body.find("{\"username\""), 0u);
        EXPECT_FALSE(sim->user(user).has_value());
    }
}

TEST_F(RequestOpsTest, RefusedResponsesAreFailedWithTheirBody) {
    struct Case {
        int status;
        std::string body;
        const char *outcome;
        const char *message;
    };
    const Case cases[] = {
        {200, "{\"error\":\"anything\"}", "Success", "Success"},
        {200, "\xFF\xFE", "Success", "Success"},
        {201, "created", "Failed", "created"},
        {204, "", "Failed", ""},
        {400, "{\"error\":\"User already exists\"}", "Failed", "{\"error\":\"User already exists\"}"},
        {302, "moved", "Failed", "moved"},
    };
    for (const Route r : {Route::Direct, Route::ProxyWithCredentials}) {
        route(r);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(static_cast<int>(r)));
            sim->clearRequests();
            sim->answerNext({c.status, c.body, "application/json", {{"Location", sim->baseUri() + "api/v1/x"}}, {}});
            const Output out =
                captured([&] { ui.postRequestWithData(ui.getBaseUri() + "api/v1/users", userBody("a@b.c", "A")); });
            expectLastOutcome(c.outcome, c.message);
            ASSERT_TRUE(ui.response.has_value());
            EXPECT_EQ(ui.response->status, c.status);
            EXPECT_EQ(ui.response->body, c.body);
            EXPECT_EQ(sim->requests().size(), 1u); // a redirect is not followed
            EXPECT_TRUE(out.errors.empty());
        }
    }
}

TEST_F(RequestOpsTest, FailurePathsKeepTheEarlierResponse) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        bool sendsToSimulator;
    };
    const std::vector<Case> cases = {
        {"credentials without //",
         [&] {
             route(Route::ProxyWithCredentials);
             ui.Proxy_Host_Text->setText("127.0.0.1");
         },
         false},
        {"wrong proxy password", [&] { route(Route::ProxyWithCredentials, "Wrong.pw-1"); }, false},
        {"proxy refuses connection, password needing encoding",
         [&] {
             route(Route::ProxyWithCredentials, "p@ss w/rd+%");
             ui.Proxy_Port_Text->setText("1");
         },
         false},
        {"server refuses connection",
         [&] {
             route(Route::Direct);
             ui.cloudUrl = "refused";
         },
         false},
        {"certificate does not verify",
         [&] {
             route(Route::Direct);
             ui.cloudUrl = "untrusted";
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        route(Route::Direct);
        ui.cloudUrl = "https://acme." + std::string(buildconfig::serviceDomain);
        sim->answerNext({400, "earlier", "text/plain", {}, {}});
        ui.getRequest(ui.getBaseUri() + "api/v1/users/search?_skip=0");
        ASSERT_EQ(ui.response->body, "earlier");
        const size_t pairs = ui.requestStatus.size();
        sim->clearRequests();

        c.arrange();
        for (const bool page : {false, true}) {
            const Output out = captured([&] {
                if (page)
                    ui.getRequest(ui.getBaseUri() + "api/v1/users/search?_skip=50");
                else
                    ui.postRequestWithData(ui.getBaseUri() + "api/v1/users", userBody("f@b.c", "F"));
            });
            expectLastOutcome("Failed", kRowFailure);
            EXPECT_EQ(ui.response->body, "earlier");
            EXPECT_NE(out.errors.find("Exception occurred"), std::string::npos) << out.errors;
            // Only the user search leaves out the console line with the failure's text.
            const auto trace = lines(out.console);
            const bool failureLine = !trace.empty() && trace.back().find("proxy checked") == std::string::npos &&
                                     trace.back().find(" s,") == std::string::npos &&
                                     trace.back().find(", time-out") == std::string::npos;
            EXPECT_EQ(failureLine, !page) << out.console;
        }
        EXPECT_EQ(ui.requestStatus.size(), pairs + 2);
        EXPECT_TRUE(sim->requests().empty());
        EXPECT_TRUE(untrusted->requests().empty());
    }
}

TEST_F(RequestOpsTest, ACloudUrlThatNamesNoCloudUnderTheDomainGetsNoRequest) {
    // Every host name reaches the simulator, so whatever went out would arrive there.
    const std::string domain = buildconfig::serviceDomain;
    const std::string urls[] = {"https://acme:443/lab", "evil#",       "evil?",        "evil\\", " ", "",
                                "https://." + domain,   "2130706433#", "https://[::1]"};
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        ui.cloudUrl = url;
        for (const bool devices : {false, true}) {
            const Output out = captured([&] {
                if (devices)
                    ui.postRequest(ui.getDevicesBaseUri() +
                                   "services/handsets?operation=list&securityToken=" + percentEncode(kToken));
                else
                    ui.postRequestWithData(ui.getBaseUri() + "api/v1/users", userBody("a@b.c", "A"));
            });
            expectLastOutcome("Failed", kRowFailure);
            const std::string says = "The Cloud URL \"" + url + "\" does not name a cloud under " + domain;
            EXPECT_NE(out.console.find(says), std::string::npos) << out.console;
            EXPECT_NE(out.errors.find("Exception occurred\nServiceError: " + says), std::string::npos) << out.errors;
        }
    }
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(RequestOpsTest, ATokenWithALineBreakOrNulIsNotSent) {
    struct Case {
        std::string token, says;
    };
    const Case cases[] = {
        {"Made-up token\n", "the security token holds a line break"},
        {"Made-up\r\nX-Injected: 1", "the security token holds a line break"},
        {std::string("Made-up\0token", 13), "the security token holds a NUL character"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        ui.adminSecToken = c.token;
        for (const Route r : {Route::Direct, Route::ProxyWithCredentials}) {
            route(r);
            const Output out = captured([&] { ui.deleteRequest(ui.getBaseUri() + "api/v1/users?username=a%40b.c"); });
            expectLastOutcome("Failed", kRowFailure);
            EXPECT_NE(out.console.find(c.says), std::string::npos) << out.console;
            EXPECT_NE(out.errors.find(c.says), std::string::npos) << out.errors;
            EXPECT_EQ(out.console.find("Made-up"), std::string::npos) << out.console;
        }
    }
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_EQ(authProxy->log().find("X-Injected"), std::string::npos);
}

TEST_F(RequestOpsTest, RefusedBodyThatIsNotUtf8TakesTheFailurePath) {
    sim->answerNext({400, "bad \xC3\x28 body", "text/plain", {}, {}});
    const Output out = captured([&] { ui.deleteRequest(ui.getBaseUri() + "api/v1/users?username=x"); });
    expectLastOutcome("Failed", kRowFailure);
    ASSERT_TRUE(ui.response.has_value());
    EXPECT_EQ(ui.response->status, 400);
    EXPECT_EQ(ui.response->body, "bad \xC3\x28 body");
    EXPECT_NE(out.errors.find("Exception occurred"), std::string::npos);
    EXPECT_FALSE(out.console.empty());
}

TEST_F(RequestOpsTest, SilentServerThroughTheProxyTimesOut) {
    route(Route::ProxyWithCredentials);
    sim->answerNext({200, "too late", "text/plain", {}, std::chrono::seconds(11)});
    const auto start = std::chrono::steady_clock::now();
    const Output out = captured([&] { ui.postRequest(ui.getDevicesBaseUri() + "services/handsets?operation=list"); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    expectLastOutcome("Failed", kRowFailure);
    EXPECT_GE(elapsed, std::chrono::seconds(9));
    EXPECT_LT(elapsed, std::chrono::seconds(11)) << out.errors; // before the server would answer
    EXPECT_NE(out.errors.find("Exception occurred"), std::string::npos) << out.errors;
    EXPECT_FALSE(ui.response.has_value()) << out.errors;
}

} // namespace
