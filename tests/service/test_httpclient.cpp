// HttpClient against the cloud simulator and a real tinyproxy: wire form, trust, proxy, limits and redirects.
#include "service/httpclient.h"
#include "tests/service/servicetestsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>

namespace {

// While set on a thread, every allocation of at least this many bytes by that thread fails (0: none fails).
thread_local std::size_t t_failAllocationsFrom = 0;

} // namespace

// Allocations that fail on demand, to see what the client does with a std::bad_alloc inside libcurl's callbacks.
void *operator new(std::size_t size) {
    if (t_failAllocationsFrom != 0 && size >= t_failAllocationsFrom)
        throw std::bad_alloc();
    if (void *memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}
void operator delete(void *memory) noexcept {
    std::free(memory);
}
void operator delete(void *memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

const char kToken[] = "made-up token+/=";
const char kProxyUser[] = "tester";
const char kProxyPassword[] = "Made.up-pw_7";

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CloudSimulatorOptions options;
        options.token = kToken;
        sim = startTestSimulator(options).release();
        proxy = new TinyProxy(kProxyUser, kProxyPassword);
    }
    static void TearDownTestSuite() {
        delete sim;
        delete proxy;
    }
    void SetUp() override {
        sim->clearRequests();
        sim->clearScripts();
    }

    HttpRequest request(const std::string &method, const std::string &path) const {
        HttpRequest r;
        r.method = method;
        r.target = sim->baseUri() + path;
        r.headers = {{"Tessaron-Authorization", kToken}};
        return r;
    }
    ProxyConfig proxyConfig(const std::string &password = kProxyPassword) const {
        return {"http://127.0.0.1:" + std::to_string(proxy->port()), std::string(kProxyUser), password};
    }

    static CloudSimulator *sim;
    static TinyProxy *proxy;
    HttpClient client{{{}, serviceTestFile("ca.pem"), sim->connectTo()}};
};

CloudSimulator *HttpClientTest::sim = nullptr;
TinyProxy *HttpClientTest::proxy = nullptr;

TEST_F(HttpClientTest, SendsMethodTargetHeadersAndBodyUnchanged) {
    const std::string json = "{\"username\":\"u1@example.com\",\"firstName\":\"\xC3\x84nne\",\"password\":\"x\"}";
    struct Case {
        const char *method;
        const char *path;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"POST", "api/v1/users", json},
        {"PATCH", "api/v1/users", json},
        {"DELETE", "api/v1/users?username=u1%40example.com", std::nullopt},
        {"GET", "api/v1/users/search?_skip=0", std::nullopt},
        {"POST", "services/./handsets/../x?a=%41&b=+", std::nullopt},
    };
    for (const bool viaProxy : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.path + (viaProxy ? " via proxy" : ""));
            sim->clearRequests();
            HttpRequest r = request(c.method, c.path);
            if (c.body) {
                r.headers.emplace_back("Content-Type", "application/json");
                r.body = c.body;
            }
            if (viaProxy)
                r.proxy = proxyConfig();
            const HttpResult result = client.send(r);
            ASSERT_TRUE(result.ok()) << result.error;
            const auto seen = sim->requests();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].method, c.method);
            EXPECT_EQ(seen[0].target, "/" + std::string(c.path));
            EXPECT_EQ(seen[0].host, sim->restHost());
            EXPECT_EQ(seen[0].header("Tessaron-Authorization").value_or(""), kToken);
            EXPECT_EQ(seen[0].body, c.body.value_or(""));
            EXPECT_EQ(seen[0].header("Content-Type"),
                      c.body ? std::optional<std::string>("application/json") : std::nullopt);
            EXPECT_FALSE(seen[0].header("Expect").has_value());
            EXPECT_FALSE(seen[0].header("Proxy-Authorization").has_value());
            if (std::string(c.method) == "POST" && !c.body) {
                EXPECT_EQ(seen[0].header("Content-Length").value_or(""), "0");
            }
            EXPECT_EQ(result.response->status, seen[0].status);
        }
    }
}

TEST_F(HttpClientTest, EveryRequestOnAFreshConnection) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client.send(request("GET", "api/v1/users/search?_skip=0")).ok());
    const auto seen = sim->requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[0].clientPort, seen[1].clientPort);
    EXPECT_NE(seen[1].clientPort, seen[2].clientPort);
}

// A client that keeps its connections, sent to the given simulator.
HttpClientOptions keptConnections(const CloudSimulator &simulator) {
    HttpClientOptions options{{}, serviceTestFile("ca.pem"), simulator.connectTo()};
    options.keepConnections = true;
    return options;
}

// A request that creates a user: acted on at most once, or the second answer says the user exists.
HttpRequest createUser(const CloudSimulator &simulator, const std::string &username) {
    HttpRequest r;
    r.method = "POST";
    r.target = simulator.baseUri() + "api/v1/users";
    r.headers = {{"Tessaron-Authorization", kToken}, {"Content-Type", "application/json"}};
    r.body = "{\"username\":\"" + username + "\",\"password\":\"Made-up-pw-1\"}";
    return r;
}

TEST_F(HttpClientTest, KeptConnectionsCarryTheNextRequestsEachSentOnce) {
    // A cloud that closes a connection after every third request, saying so in its answer.
    CloudSimulatorOptions options;
    options.token = kToken;
    options.requestsPerConnection = 3;
    auto closing = startTestSimulator(options);
    HttpClient kept(keptConnections(*closing));
    for (int i = 0; i < 7; ++i) {
        const HttpResult result = kept.send(createUser(*closing, "kept" + std::to_string(i) + "@example.com"));
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.response->status, 200) << result.response->body;
    }
    const auto seen = closing->requests();
    ASSERT_EQ(seen.size(), 7u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(seen[i].body.find("\"kept" + std::to_string(i) + "@"), std::string::npos);
        EXPECT_EQ(seen[i].status, 200);
        EXPECT_EQ(seen[i].earlierOnConnection, static_cast<int>(i % 3)); // three on each connection
        EXPECT_EQ(seen[i].clientPort, seen[i - i % 3].clientPort);
    }
    EXPECT_NE(seen[0].clientPort, seen[3].clientPort);

    // Through the proxy the tunnel is kept too; another password is another connection, which the proxy refuses.
    HttpRequest viaProxy = request("GET", "api/v1/users/search?_skip=0");
    viaProxy.target = closing->baseUri() + "api/v1/users/search?_skip=0";
    viaProxy.proxy = proxyConfig();
    closing->clearRequests();
    ASSERT_TRUE(kept.send(viaProxy).ok());
    ASSERT_TRUE(kept.send(viaProxy).ok());
    viaProxy.proxy = proxyConfig("wrong-pw");
    EXPECT_FALSE(kept.send(viaProxy).ok());
    const auto proxied = closing->requests();
    ASSERT_EQ(proxied.size(), 2u);
    EXPECT_EQ(proxied[1].earlierOnConnection, 1);
}

TEST_F(HttpClientTest, AKeptConnectionCutUnderARequestNeverSendsItTwice) {
    struct Case {
        const char *name;
        ConnectionCut cut;
        const char *says;
    };
    const Case cases[] = {
        // libcurl itself would send this one again on a new connection: no byte of an answer came.
        {"cut before the answer", ConnectionCut::BeforeAnswer, "sent without an answer"},
        {"cut in the body", ConnectionCut::InBody, ""},
    };
    HttpClient kept(keptConnections(*sim));
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim->clearRequests();
        const std::string first = "before-cut" + std::to_string(n) + "@example.com";
        const std::string cut = "cut" + std::to_string(n++) + "@example.com";
        ASSERT_TRUE(kept.send(createUser(*sim, first)).ok());
        sim->cutNext(c.cut);
        const HttpResult result = kept.send(createUser(*sim, cut));
        EXPECT_FALSE(result.ok());
        EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
        // The cloud acted on it once, and saw it once.
        EXPECT_TRUE(sim->user(cut).has_value());
        auto seen = sim->requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seen[1].cut);
        EXPECT_GT(seen[1].earlierOnConnection, 0);

        // The next request goes out on a new connection.
        const HttpResult next = kept.send(request("GET", "api/v1/users/search?_skip=0"));
        ASSERT_TRUE(next.ok()) << next.error;
        seen = sim->requests();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[2].earlierOnConnection, 0);
        EXPECT_NE(seen[2].clientPort, seen[1].clientPort);
    }
}

TEST_F(HttpClientTest, AKeptConnectionClosedBeforeTheNextRequestIsOpenedAnewAndTheRequestSentOnce) {
    // The cloud answers in full and then closes the connection without a "Connection: close": the next request
    // finds it closed before a byte of it is written, and goes out once on a new connection. libcurl itself takes
    // a connection with TLS's close notice waiting on it for a live one.
    HttpClient kept(keptConnections(*sim));
    ASSERT_TRUE(kept.send(createUser(*sim, "opening@example.com")).ok());
    const ConnectionCut closes[] = {ConnectionCut::AfterAnswer, ConnectionCut::AfterAnswerWithoutNotice,
                                    ConnectionCut::AfterAnswer};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        sim->clearRequests();
        sim->cutNext(closes[i]);
        const std::string closing = "closing" + std::to_string(i) + "@example.com";
        const std::string anew = "anew" + std::to_string(i) + "@example.com";
        const HttpResult answered = kept.send(createUser(*sim, closing));
        ASSERT_TRUE(answered.ok()) << answered.error;
        EXPECT_EQ(answered.response->status, 200) << answered.response->body;
        ASSERT_TRUE(sim->waitForCuts(std::chrono::seconds(10)));

        // Sent twice, the second sending would be answered 400: the user exists.
        const HttpResult result = kept.send(createUser(*sim, anew));
        ASSERT_TRUE(result.ok()) << result.error;
        EXPECT_EQ(result.response->status, 200) << result.response->body;
        ASSERT_TRUE(kept.send(request("GET", "api/v1/users/search?_skip=0")).ok());
        const auto seen = sim->requests();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_TRUE(seen[0].cut);
        EXPECT_GT(seen[0].earlierOnConnection, 0);
        EXPECT_NE(seen[1].body.find(anew), std::string::npos);
        EXPECT_EQ(seen[1].earlierOnConnection, 0);
        EXPECT_NE(seen[1].clientPort, seen[0].clientPort);
        // The new connection is kept in turn.
        EXPECT_EQ(seen[2].earlierOnConnection, 1);
        EXPECT_EQ(seen[2].clientPort, seen[1].clientPort);
        EXPECT_TRUE(sim->user(anew).has_value());
    }
}

TEST_F(HttpClientTest, AChangedCertificateOnAKeptHostIsRefused) {
    CloudSimulatorOptions options;
    options.token = kToken;
    options.idleConnectionTimeout = std::chrono::seconds(1); // stopping waits for the kept connection to idle out
    auto trusted = startTestSimulator(options);
    HttpClient kept(keptConnections(*trusted));
    ASSERT_TRUE(kept.send(createUser(*trusted, "first@example.com")).ok());
    ASSERT_TRUE(kept.send(createUser(*trusted, "second@example.com")).ok());
    ASSERT_EQ(trusted->requests().at(1).earlierOnConnection, 1); // the connection was kept

    // Another server takes the same address, with a certificate that nobody trusts; its session cache is its own.
    const int port = trusted->port();
    trusted->stop();
    options.address = "127.0.0.1";
    options.port = port;
    options.certFile = serviceTestFile("untrusted.pem");
    options.keyFile = serviceTestFile("untrusted.key");
    CloudSimulator impostor(options);
    impostor.start();
    for (int i = 0; i < 2; ++i) {
        const HttpResult result = kept.send(createUser(impostor, "third@example.com"));
        EXPECT_FALSE(result.ok());
        EXPECT_NE(result.error.find("certificate"), std::string::npos) << result.error;
    }
    EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(HttpClientTest, RedirectIsNotFollowed) {
    sim->answerNext({302, "moved", "text/plain", {{"Location", sim->baseUri() + "api/v1/users/search"}}, {}});
    const HttpResult result = client.send(request("GET", "api/v1/users/search?_skip=0"));
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.response->status, 302);
    EXPECT_EQ(result.response->body, "moved");
    EXPECT_EQ(sim->requests().size(), 1u);
}

TEST_F(HttpClientTest, TransportFailuresAreErrors) {
    // A certificate from an authority nobody trusts.
    auto untrusted = startTestSimulator({}, false);
    HttpClient other({{}, serviceTestFile("ca.pem"), untrusted->connectTo()});
    HttpResult result = other.send(request("GET", "api/v1/users/search"));
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(untrusted->requests().empty());

    // Without the test CA, the platform store alone does not know the simulator's authority either.
    HttpClient platformOnly({{}, {}, sim->connectTo()});
    EXPECT_FALSE(platformOnly.send(request("GET", "api/v1/users/search")).ok());

    // Nothing listens.
    HttpClient refused({{}, serviceTestFile("ca.pem"), {"::127.0.0.1:1"}});
    result = refused.send(request("GET", "api/v1/users/search"));
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(result.error.empty());

    // The proxy refuses a wrong password, and a request without credentials.
    HttpRequest r = request("GET", "api/v1/users/search");
    r.proxy = proxyConfig("wrong-pw");
    EXPECT_FALSE(client.send(r).ok());
    r.proxy = ProxyConfig{proxyConfig().url, std::nullopt, ""};
    EXPECT_FALSE(client.send(r).ok());
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(HttpClientTest, IdleLimitEndsASilentExchange) {
    // On a kept connection too: the bytes it carried before do not count for the next request.
    HttpClient kept(keptConnections(*sim));
    for (HttpClient *sender : {&client, &kept}) {
        ASSERT_TRUE(sender->send(request("GET", "api/v1/users/search")).ok());
        sim->answerNext({200, "late", "text/plain", {}, std::chrono::milliseconds(5000)});
        HttpRequest r = request("GET", "api/v1/users/search");
        r.idleTimeout = std::chrono::seconds(2);
        const auto start = std::chrono::steady_clock::now();
        const HttpResult result = sender->send(r);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.error, "no data arrived for 2 s");
        EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
        EXPECT_LT(elapsed, std::chrono::milliseconds(4900)); // well before the answer
    }
    EXPECT_EQ(sim->requests().at(3).earlierOnConnection, 1);
}

TEST_F(HttpClientTest, NothingGoesOutWithALineBreakOrNulInAHeaderOrTheTarget) {
    struct Case {
        std::string name, value, target, says;
    };
    const std::string target = sim->baseUri() + "api/v1/users/search";
    const Case cases[] = {
        {"Tessaron-Authorization", "tok\r\nX-Injected: 1", target,
         "the header Tessaron-Authorization holds a line break"},
        {"Tessaron-Authorization", "tok\n", target, "the header Tessaron-Authorization holds a line break"},
        {"Tessaron-Authorization", "\rtok", target, "the header Tessaron-Authorization holds a line break"},
        {"Tessaron-Authorization", std::string("tok\0more", 8), target,
         "the header Tessaron-Authorization holds a NUL character"},
        {"X-Name\r\nX-Injected", "v", target, "a header name holds a line break"},
        {"Tessaron-Authorization", kToken, std::string("https://acme.app.x/\0", 20), "the address holds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        HttpRequest r = request("GET", "");
        r.target = c.target;
        r.headers = {{c.name, c.value}};
        for (const bool viaProxy : {false, true}) {
            r.proxy = viaProxy ? std::optional<ProxyConfig>(proxyConfig()) : std::nullopt;
            const HttpResult result = client.send(r);
            EXPECT_FALSE(result.ok());
            EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
        }
    }
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(HttpClientTest, HeadersCountAsActivityForTheIdleLimit) {
    // Headers at 2 s, the body 2 s later: never 3 s without a byte arriving.
    ScriptedAnswer answer{200, "late body", "text/plain", {}, std::chrono::seconds(2)};
    answer.bodyDelay = std::chrono::seconds(2);
    sim->answerNext(answer);
    HttpRequest r = request("GET", "api/v1/users/search");
    r.idleTimeout = std::chrono::seconds(3);
    const HttpResult result = client.send(r);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.response->body, "late body");
}

TEST_F(HttpClientTest, TotalLimitEndsATrickle) {
    // A byte every 700 ms never trips the idle limit; the total limit ends it.
    ScriptedAnswer answer{200, "0123456789", "text/plain", {}, {}};
    answer.trickleBytes = 1;
    answer.trickleInterval = std::chrono::milliseconds(700);
    sim->answerNext(answer);
    HttpRequest r = request("GET", "api/v1/users/search");
    r.idleTimeout = std::chrono::seconds(2);
    r.totalTimeout = std::chrono::seconds(3);
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = client.send(r);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error, "the exchange took longer than the limit of 3 s");
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(5500));
}

TEST_F(HttpClientTest, ResponseBodyIsBounded) {
    struct Case {
        const char *name;
        std::size_t size;
        bool chunked;
        std::size_t trickle;
        bool ok;
    };
    const std::size_t limit = 64 * 1024;
    const Case cases[] = {
        {"at the limit", limit, false, 0, true},
        {"at the limit, chunked", limit, true, 0, true},
        {"past the limit, with its length", limit + 1, false, 0, false},
        {"past the limit, chunked", 4 * limit, true, 0, false},
        {"past the limit, in small pieces", limit + 4096, false, 4096, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAnswer answer{200, std::string(c.size, 'x'), "text/plain", {}, {}};
        answer.chunked = c.chunked;
        answer.trickleBytes = c.trickle;
        sim->answerNext(answer);
        HttpRequest r = request("GET", "api/v1/users/search");
        r.maxBodyBytes = limit;
        const HttpResult result = client.send(r);
        EXPECT_EQ(result.ok(), c.ok) << result.error;
        if (c.ok) {
            EXPECT_EQ(result.response->body.size(), c.size);
        } else {
            EXPECT_EQ(result.error, "the response body is larger than the limit of 65536 bytes");
        }
    }
}

TEST_F(HttpClientTest, AFailureInsideACallbackEndsTheRequestWithItsReason) {
    // The body grows past 1 MiB while libcurl is in the middle of the transfer; the std::bad_alloc must not unwind
    // through libcurl's C frames but end the request with a reason.
    sim->answerNext({200, std::string(4 << 20, 'x'), "text/plain", {}, {}});
    t_failAllocationsFrom = 1 << 20;
    const HttpResult failed = client.send(request("GET", "api/v1/users/search"));
    t_failAllocationsFrom = 0;
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error, "out of memory (while the response body arrived)");

    // The client goes on as before.
    sim->answerNext({200, std::string(4 << 20, 'x'), "text/plain", {}, {}});
    const HttpResult next = client.send(request("GET", "api/v1/users/search"));
    ASSERT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(next.response->body.size(), std::size_t(4) << 20);
}

TEST_F(HttpClientTest, WithoutThePlatformBundleEveryRequestFails) {
    // SSL_CERT_FILE names the test authority: it must not stand in for a bundle that cannot be loaded.
    setenv("SSL_CERT_FILE", serviceTestFile("ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", TESSARON_SERVICE_TEST_DATA, 1);
    for (const std::string &bundle : {std::string("/nonexistent/ca-certificates.crt"), serviceTestFile("server.key")}) {
        SCOPED_TRACE(bundle);
        HttpClient broken(HttpClientOptions{bundle, {}, sim->connectTo()});
        for (int i = 0; i < 2; ++i) {
            const HttpResult result = broken.send(request("GET", "api/v1/users/search"));
            EXPECT_FALSE(result.ok());
            EXPECT_NE(result.error.find("cannot load the platform's CA bundle " + bundle), std::string::npos)
                << result.error;
        }
    }
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(HttpClientTest, ProxyEnvironmentVariablesDoNotApply) {
    // A direct request stays direct, and a proxied one keeps its proxy, whatever the environment says.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
        setenv(name, "http://127.0.0.1:1", 1);
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    const HttpResult direct = client.send(request("GET", "api/v1/users/search"));
    HttpRequest viaProxy = request("GET", "api/v1/users/search?_skip=50");
    viaProxy.proxy = proxyConfig();
    const std::string logBefore = proxy->log();
    const HttpResult proxied = client.send(viaProxy);
    for (const char *name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    EXPECT_TRUE(direct.ok()) << direct.error;
    EXPECT_TRUE(proxied.ok()) << proxied.error;
    EXPECT_GT(proxy->log().size(), logBefore.size());
    EXPECT_EQ(sim->requests().size(), 2u);
}

} // namespace
