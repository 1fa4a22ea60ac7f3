// Pure parts of the service client: addresses, token check, encodings, masking and the proxy URL.
#include "service/addressing.h"
#include "service/encoding.h"
#include "service/masking.h"
#include "service/requestlayer.h"

#include <gtest/gtest.h>

namespace {

TEST(Addressing, CloudUrlTable) {
    struct Case {
        const char *url, *name, *base, *devices;
    };
    const Case cases[] = {
        {"https://acme.app.S", "acme", "https://acme.app.S/", "https://acme.S/"},
        {"acme.S", "acme", "https://acme.app.S/", "https://acme.S/"},
        {"http://acme.S/lab/index", "acme", "https://acme.app.S/", "https://acme.S/"},
        {"acme", "acme", "https://acme.app.S/", "https://acme.S/"},
        {"https://acme:443/lab", "acme:443/lab", "https://acme:443/lab.app.S/", "https://acme:443/lab.S/"},
        {"HTTPS://acme.S", "HTTPS://acme", "https://HTTPS://acme.app.S/", "https://HTTPS://acme.S/"},
        {"https://https://acme.S", "https://acme", "https://https://acme.app.S/", "https://https://acme.S/"},
        {"https://.S", "", "https://.app.S/", "https://.S/"},
        {" acme.S", " acme", "https:// acme.app.S/", "https:// acme.S/"},
        {"", "", "https://.app.S/", "https://.S/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cloudName(c.url), c.name);
        EXPECT_EQ(baseUri(c.url, "S"), c.base);
        EXPECT_EQ(devicesBaseUri(c.url, "S"), c.devices);
    }
}

TEST(TokenCheck, PhrasesInOrderAndCaseSensitive) {
    struct Case {
        const char *text;
        TokenProblem problem;
    };
    const Case cases[] = {
        {"", TokenProblem::None},
        {"{\"error\":\"Invalid refresh token\"}", TokenProblem::Rejected},
        {"{\"message\":\"bad credentials\"}", TokenProblem::Rejected},
        {"xxbad credentialsxx", TokenProblem::Rejected},
        {"Bad credentials", TokenProblem::None},
        {"invalid refresh token", TokenProblem::None},
        {"Offline user session not found", TokenProblem::Expired},
        {"offline user session not found", TokenProblem::None},
        {"Offline user session not found; bad credentials", TokenProblem::Rejected},
        {"{\"error\":\"User already exists\"}", TokenProblem::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenProblem(c.text), c.problem);
    }
    EXPECT_EQ(tokenProblemMessage(TokenProblem::Rejected), "Wrong Security Token. Please try with new SecurityToken");
    EXPECT_EQ(tokenProblemMessage(TokenProblem::Expired),
              "Your SecurityToken is expired. Please Regenerate and try again");
}

TEST(Encoding, PercentAndFormEncoding) {
    struct Case {
        std::string in, percent, form;
    };
    const Case cases[] = {
        {"", "", ""},
        {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b", "a+b"},
        {"user+1@example.com", "user%2B1%40example.com", "user%2B1%40example.com"},
        {"&=/?%#:", "%26%3D%2F%3F%25%23%3A", "%26%3D%2F%3F%25%23%3A"},
        {"\xC3\xA4\xE2\x82\xAC", "%C3%A4%E2%82%AC", "%C3%A4%E2%82%AC"},
        {std::string("a\0b", 3), "a%00b", "a%00b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percentEncode(c.in), c.percent);
        EXPECT_EQ(formEncode(c.in), c.form);
        EXPECT_EQ(formDecode(c.form), c.in);
    }
}

TEST(Masking, BodyPasswordAndSecrets) {
    nlohmann::ordered_json body;
    body["username"] = "a@example.com";
    body["roles"] = nlohmann::ordered_json::array({"USER"});
    body["password"] = "Row-Pa55";
    body["nested"] = {{"password", "inner"}};
    EXPECT_EQ(maskedJsonBody(body), "{\"username\":\"a@example.com\",\"roles\":[\"USER\"],\"password\":\"********\","
                                    "\"nested\":{\"password\":\"********\"}}");

    EXPECT_EQ(maskSecrets("tok tok2 x%2By", {"tok", "tok2", "x%2By", ""}), "******** ******** ********");
    EXPECT_EQ(maskSecrets("nothing here", {}), "nothing here");
}

TEST(ProxyUrl, BuildTable) {
    struct Case {
        const char *host, *port;
        bool credentials;
        const char *user, *password;
        const char *url, *masked, *curlUrl;
    };
    const Case cases[] = {
        {"127.0.0.1", "8888", false, "", "", "127.0.0.1:8888", "127.0.0.1:8888", "127.0.0.1:8888"},
        {"http://proxy", "3128", false, "", "", "http://proxy:3128", "http://proxy:3128", "http://proxy:3128"},
        {"http://proxy", "3128", true, "bob", "p w&d", "http://bob:p+w%26d@proxy:3128",
         "http://bob:********@proxy:3128", "http://proxy:3128"},
        {"http://proxy//path", "3128", true, "bob", "pw", "http://bob:pw@proxy", "http://bob:********@proxy",
         "http://proxy"},
        {"http://proxy", "3128", true, "bob", "", "http://bob:@proxy:3128", "http://bob:@proxy:3128",
         "http://proxy:3128"},
        {"http://proxy", "3128", true, "do:main@x", "pw", "http://do:main@x:pw@proxy:3128",
         "http://do:main@x:********@proxy:3128", "http://proxy:3128"},
        {"//proxy", "1", true, "u", "pw", "//u:pw@proxy:1", "//u:********@proxy:1", "//proxy:1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.user);
        const ProxyPlan plan = buildProxy({true, c.host, c.port, c.credentials, c.user, c.password});
        EXPECT_EQ(plan.urlBeforeCredentials, std::string(c.host) + ":" + c.port);
        EXPECT_EQ(plan.url, c.url);
        EXPECT_EQ(plan.maskedUrl, c.masked);
        EXPECT_EQ(plan.config.url, c.curlUrl);
        EXPECT_EQ(plan.config.user.has_value(), c.credentials);
        if (c.credentials) {
            EXPECT_EQ(*plan.config.user, c.user);
            EXPECT_EQ(plan.config.password, c.password);
        }
    }
    EXPECT_THROW(buildProxy({true, "proxy", "3128", true, "bob", "pw"}), ServiceError);
    try {
        buildProxy({true, "proxy", "3128", true, "bob", "Secret9"});
    } catch (const ServiceError &error) {
        EXPECT_EQ(std::string(error.what()).find("Secret9"), std::string::npos);
    }
}

} // namespace
