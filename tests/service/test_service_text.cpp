// Pure parts of the service client: addresses, cloud hosts, token check, encodings, masking and the proxy URL.
#include "service/addressing.h"
#include "service/encoding.h"
#include "service/masking.h"
#include "service/requestlayer.h"
#include "service/tokencheck.h"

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

TEST(Addressing, OnlyACloudUnderTheDomainIsATarget) {
    // Each name stands where a cloud name goes in both addresses.
    struct Case {
        std::string name;
        bool allowed;
    };
    const Case cases[] = {
        {"acme", true},
        {"a", true},
        {"ACME", true},
        {"a-1", true},
        {"xn--bcher-kva", true},
        {std::string(63, 'x'), true},
        {std::string(64, 'x'), false},
        {"-acme", false},
        {"acme-", false},
        {"ac_me", false},
        {"acme:443/lab", false},
        {"evil.example#", false},
        {"evil#", false},
        {"user@evil.example", false},
        {"evil.example?", false},
        {"evil.example\\", false},
        {" ", false},
        {"", false},
        {"127.0.0.1", false},
        {"2130706433#", false},
        {"[::1]", false},
        {"acme%2e", false},
        {"a\r\nb", false},
        {std::string("acme\0evil", 9), false},
        {"\xC3\xA4"
         "cme",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &target : {"https://" + c.name + ".app.example.net/api/v1/users",
                                          "https://" + c.name + ".example.net/services/handsets?operation=list"}) {
            const auto problem = cloudTargetProblem(target, "example.net");
            EXPECT_EQ(!problem.has_value(), c.allowed) << target << ": " << problem.value_or("");
            EXPECT_EQ(cloudTargetProblem(target, "other.net").has_value(), true);
        }
    }
    EXPECT_TRUE(isCloudHost("acme.APP.Example.NET", "example.net"));
    EXPECT_FALSE(isCloudHost("acme.app.example.net.evil", "example.net"));
    EXPECT_FALSE(isCloudHost("acme.example.net", "ample.net"));
    EXPECT_FALSE(isCloudHost(".example.net", "example.net"));
    EXPECT_FALSE(isCloudHost("example.net", "example.net"));
    // The refusal says which host libcurl read, or that it read none.
    EXPECT_EQ(cloudTargetProblem("https://acme:443/lab.app.example.net/", "example.net").value_or(""),
              "the address's host is \"acme\"");
    EXPECT_NE(cloudTargetProblem("https:// .app.example.net/", "example.net").value_or("").find("no host"),
              std::string::npos);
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
        // The same in pieces, a phrase cut anywhere, and byte by byte, behind a text longer than any phrase.
        const std::string text = std::string(40, '.') + c.text;
        for (std::size_t at = 0; at <= text.size(); ++at) {
            TokenScan pieces;
            pieces.add(std::string_view(text).substr(0, at));
            pieces.add(std::string_view(text).substr(at));
            EXPECT_EQ(pieces.problem(), c.problem) << "split at " << at;
        }
        TokenScan bytes;
        for (const char byte : text)
            bytes.add(std::string_view(&byte, 1));
        EXPECT_EQ(bytes.problem(), c.problem);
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
    }
}

TEST(Masking, WhereTheProgramWritesTheSecret) {
    // Masked whatever their length: a body's password and the devices query's token.
    nlohmann::ordered_json body;
    body["username"] = "a@example.com";
    body["roles"] = nlohmann::ordered_json::array({"USER"});
    body["password"] = "x";
    body["nested"] = {{"password", 7}};
    body["list"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"password", " "}}});
    EXPECT_EQ(maskedJsonBody(body), "{\"username\":\"a@example.com\",\"roles\":[\"USER\"],\"password\":\"********\","
                                    "\"nested\":{\"password\":\"********\"},\"list\":[{\"password\":\"********\"}]}");

    struct Case {
        const char *target, *masked;
    };
    const Case cases[] = {
        {"https://a.S/services/handsets?operation=list&securityToken=1",
         "https://a.S/services/handsets?operation=list&securityToken=********"},
        {"https://a.S/x?securityToken=%20&b=1", "https://a.S/x?securityToken=********&b=1"},
        {"https://a.S/x?securityToken=&b=1", "https://a.S/x?securityToken=&b=1"},
        {"https://a.S/x?securityToken=t#securityToken=t", "https://a.S/x?securityToken=********#securityToken=t"},
        {"https://a.S/api/v1/users?username=1", "https://a.S/api/v1/users?username=1"},
        {"https://a.S/api/v1/users", "https://a.S/api/v1/users"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(maskedTarget(c.target), c.masked) << c.target;
}

TEST(Masking, SecretsInFreeText) {
    // A secret of fewer than 4 characters other than white space is not searched for; a longer one is found as
    // typed, percent- and form-encoded, and inside a JSON string however it was escaped.
    const std::string accented = "pa\"ss\\\xC3\xA9/9"; // pa"ss\é/9
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    };
    const Case cases[] = {
        {"token 1", "Row 1 of 12", {"1"}, "Row 1 of 12"},
        {"token blank",
         "16-Dec-26 02:03:38 - ERROR - Exception occurred",
         {" "},
         "16-Dec-26 02:03:38 - ERROR - Exception occurred"},
        {"proxy password E", "ERROR Exception", {"E"}, "ERROR Exception"},
        {"three letters among blanks", "a b c", {" a b c "}, "a b c"},
        {"four characters", "x tok1 y", {"tok1"}, "x ******** y"},
        {"four with blanks", "key: a b c d.", {"a b c d"}, "key: ********."},
        {"four accented letters",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9!",
         {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
         "********!"},
        {"every occurrence", "abcd and abcd", {"abcd"}, "******** and ********"},
        {"overlapping secrets", "xabcdefx", {"abcd", "cdef"}, "x********x"},
        {"overlapping occurrences", "aaaaa", {"aaaa"}, "********"},
        {"no cascade into the mask", "x****y", {"****"}, "x********y"},
        {"empty text", "", {"abcd"}, ""},
        {"raw", "said " + accented, {accented}, "said ********"},
        {"nlohmann escapes",
         R"({"m":"pa\"ss\\)"
         "\xC3\xA9"
         R"(/9"})",
         {accented},
         R"({"m":"********"})"},
        {"ASCII-only escapes", R"({"m":"pa\"ss\\\u00e9/9"})", {accented}, R"({"m":"********"})"},
        {"upper-case hex and \\/", R"({"m":"pa\u0022ss\u005C\u00E9\/9"})", {accented}, R"({"m":"********"})"},
        {"surrogate pair",
         R"(x \ud83d\ude00abc y)",
         {"\xF0\x9F\x98\x80"
          "abc"},
         "x ******** y"},
        {"lone surrogate is no match",
         R"(x \ud83dabc y)",
         {"\xF0\x9F\x98\x80"
          "abc"},
         R"(x \ud83dabc y)"},
        {"control characters", R"(a\nb\tc\u000dd)", {"a\nb\tc\rd"}, "********"},
        {"broken escape at the end", "pa\\", {"pa\\x"}, "pa\\"},
        {"secret holding a backslash, raw", R"(p\q\n1)", {R"(p\q\n1)"}, "********"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(maskSecrets(c.text, c.secrets), c.expected);
    }

    // secretVariants leaves out what is too short to search for.
    const std::vector<std::string> variants = secretVariants({"p w&d", "1", " ", "E", ""});
    EXPECT_EQ(variants.front(), "p w&d");
    EXPECT_EQ(secretVariants({"1", " ", "E", "a b", ""}), std::vector<std::string>{});
    EXPECT_EQ(maskSecrets("a=p%20w%26d&b=p+w%26d c=p w&d", variants), "a=********&b=******** c=********");
    EXPECT_EQ(maskSecrets("Row 1 of 2, ERROR", secretVariants({"1", " ", "E"})), "Row 1 of 2, ERROR");
}

TEST(Masking, EchoesInEveryFormAServerMayUse) {
    // What a server echoing a refused row's password may send back, and nothing of it may stay readable.
    const std::string password = "Pa/ss w<0rd!\xC3\xA9"; // Pa/ss w<0rd!é
    const std::vector<std::string> variants = secretVariants({password});
    const struct {
        const char *form;
        std::string text;
    } cases[] = {
        {"as typed", password},
        {"upper-case percent-encoding", "Pa%2Fss%20w%3C0rd%21%C3%A9"},
        {"lower-case percent-encoding", "Pa%2fss%20w%3c0rd%21%c3%a9"},
        {"encodeURIComponent, ! left as it is", "Pa%2Fss%20w%3C0rd!%C3%A9"},
        {"form encoding", "Pa%2Fss+w%3C0rd%21%C3%A9"},
        {"double percent-encoding", "Pa%252Fss%2520w%253C0rd%2521%25C3%25A9"},
        {"Latin-1 percent-encoding", "Pa%2Fss%20w%3C0rd%21%E9"},
        {"Latin-1 bytes", "Pa/ss w<0rd!\xE9"},
        {"HTML named references", "Pa/ss w&lt;0rd!\xC3\xA9"},
        {"HTML decimal reference", "Pa/ss w&#60;0rd!&#233;"},
        {"HTML hexadecimal reference", "Pa/ss w&#x3C;0rd!&#xE9;"},
        {"JSON escapes", "Pa\\/ss w\\u003c0rd!\\u00e9"},
        {"upper case", "PA/SS W<0RD!\xC3\x89"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(maskSecrets("echo: " + c.text + " end", variants), "echo: ******** end");
    }

    // An accented secret echoed in lower case, composed or decomposed, in whichever way it was typed; and the
    // forms derived from those (percent-encoding, Latin-1, JSON escapes, upper case).
    const std::string composed = "Kennwort-\xC3\x84\xC3\x96-\xC3\xA9\x37";      // Kennwort-ÄÖ-é7
    const std::string decomposed = "Kennwort-A\xCC\x88O\xCC\x88-e\xCC\x81\x37"; // the same, NFD
    const struct {
        const char *form;
        std::string text;
    } accented[] = {
        {"as typed", composed},
        {"decomposed", decomposed},
        {"lower case", "kennwort-\xC3\xA4\xC3\xB6-\xC3\xA9\x37"},
        {"ASCII letters in lower case", "kennwort-\xC3\x84\xC3\x96-\xC3\xA9\x37"},
        {"decomposed, lower case", "kennwort-a\xCC\x88o\xCC\x88-e\xCC\x81\x37"},
        {"decomposed, upper case", "KENNWORT-A\xCC\x88O\xCC\x88-E\xCC\x81\x37"},
        {"decomposed, percent-encoded", "Kennwort-A%CC%88O%CC%88-e%CC%81%37"},
        {"decomposed, JSON escapes", "Kennwort-A\\u0308O\\u0308-e\\u0301\x37"},
        {"lower case, percent-encoded", "kennwort-%C3%A4%C3%B6-%C3%A97"},
    };
    for (const std::string &typed : {composed, decomposed}) {
        const std::vector<std::string> forms = secretVariants({typed});
        for (const auto &c : accented) {
            SCOPED_TRACE(std::string(c.form) + (typed == composed ? ", typed composed" : ", typed decomposed"));
            EXPECT_EQ(maskSecrets("echo: " + c.text + " end", forms), "echo: ******** end");
        }
    }
    // A plain secret's lower-case echo, as a server that lower-cases what it quotes writes it.
    EXPECT_EQ(maskSecrets("echo: my-pass-word end", secretVariants({"My-Pass-Word"})), "echo: ******** end");

    // Base64 of the secret alone, behind a user name (as in a Basic authorization), and URL-safe; the characters
    // that only the secret decides are masked.
    const std::string secret = "Made.up-pw_7?>";
    const std::vector<std::string> secretForms = secretVariants({secret});
    for (const std::string &encoded : {std::string("TWFkZS51cC1wd183Pz4="), std::string("dGVzdGVyOk1hZGUudXAtcHdfNz8+"),
                                       std::string("dGVzdGVyOk1hZGUudXAtcHdfNz8-")}) {
        SCOPED_TRACE(encoded);
        const std::string masked = maskSecrets("Basic " + encoded, secretForms);
        EXPECT_NE(masked.find("********"), std::string::npos) << masked;
        EXPECT_LE(masked.size() - masked.find("********"), 8u + 5u) << masked; // at most the partial tail is left
    }

    // An HTML reference of another character, or an encoding that decodes to another byte, is no match.
    EXPECT_EQ(maskSecrets("Pa/ss w&gt;0rd!\xC3\xA9", variants), "Pa/ss w&gt;0rd!\xC3\xA9");
    EXPECT_EQ(maskSecrets("Pa%2Ess w<0rd!\xC3\xA9", variants), "Pa%2Ess w<0rd!\xC3\xA9");
    // A literal "%25" in a secret is found as it is, though it also reads as an encoded "%".
    EXPECT_EQ(maskSecrets("x %2541x y", secretVariants({"%2541x"})), "x ******** y");
    EXPECT_EQ(maskSecrets("x %252541x y", secretVariants({"%2541x"})), "x ******** y");
}

TEST(ProxyUrl, BuildTable) {
    struct Case {
        const char *host, *port;
        bool credentials;
        const char *user, *password;
        const char *masked, *curlUrl;
    };
    const Case cases[] = {
        {"127.0.0.1", "8888", false, "", "", "127.0.0.1:8888", "127.0.0.1:8888"},
        {"http://proxy", "3128", false, "", "", "http://proxy:3128", "http://proxy:3128"},
        {"http://proxy", "3128", true, "bob", "p w&d", "http://bob:********@proxy:3128", "http://proxy:3128"},
        {"http://proxy", "3128", true, "bob", "E", "http://bob:********@proxy:3128", "http://proxy:3128"},
        {"http://proxy//path", "3128", true, "bob", "pw", "http://bob:********@proxy", "http://proxy"},
        {"http://proxy", "3128", true, "bob", "", "http://bob:@proxy:3128", "http://proxy:3128"},
        {"http://proxy", "3128", true, "do:main@x", "pw", "http://do:main@x:********@proxy:3128", "http://proxy:3128"},
        {"//proxy", "1", true, "u", "pw", "//u:********@proxy:1", "//proxy:1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.user);
        const ProxyPlan plan = buildProxy({true, c.host, c.port, c.credentials, c.user, c.password});
        EXPECT_EQ(plan.urlBeforeCredentials, std::string(c.host) + ":" + c.port);
        EXPECT_EQ(plan.maskedUrl, c.masked);
        EXPECT_EQ(plan.config.url, c.curlUrl);
        EXPECT_EQ(plan.config.user.has_value(), c.credentials);
        if (c.credentials) {
            EXPECT_EQ(*plan.config.user, c.user);
            EXPECT_EQ(plan.config.password, c.password);
        }
    }
    // A password typed into the host itself (or read so from a settings file) is used, but never shown.
    const struct {
        const char *host;
        bool credentials;
        const char *before, *masked;
    } typedIn[] = {
        {"http://bob:Typed-Pw1@proxy", false, "http://bob:********@proxy:3128", "http://bob:********@proxy:3128"},
        {"bob:Typed-Pw1@proxy", false, "bob:********@proxy:3128", "bob:********@proxy:3128"},
        {"http://a:Typed-Pw1@b@proxy", false, "http://a:********@proxy:3128", "http://a:********@proxy:3128"},
        {"http://bob:Typed-Pw1@proxy", true, "http://bob:********@proxy:3128",
         "http://u:********@bob:********@proxy:3128"},
        {"http://bob@proxy", false, "http://bob@proxy:3128", "http://bob@proxy:3128"},
        {"http://proxy/a:b@c", false, "http://proxy/a:b@c:3128", "http://proxy/a:b@c:3128"},
    };
    for (const auto &c : typedIn) {
        SCOPED_TRACE(c.host);
        const ProxyPlan plan = buildProxy({true, c.host, "3128", c.credentials, "u", "pw"});
        EXPECT_EQ(plan.urlBeforeCredentials, c.before);
        EXPECT_EQ(plan.maskedUrl, c.masked);
        if (!c.credentials) {
            EXPECT_EQ(plan.config.url, std::string(c.host) + ":3128");
        }
    }
    try {
        buildProxy({true, "bob:Typed-Pw1@proxy", "3128", true, "u", "pw"});
        ADD_FAILURE() << "no \"//\" but no error";
    } catch (const ServiceError &error) {
        EXPECT_EQ(std::string(error.what()).find("Typed-Pw1"), std::string::npos) << error.what();
    }
    EXPECT_THROW(buildProxy({true, "proxy", "3128", true, "bob", "pw"}), ServiceError);
    try {
        buildProxy({true, "proxy", "3128", true, "bob", "Secret9"});
    } catch (const ServiceError &error) {
        EXPECT_EQ(std::string(error.what()).find("Secret9"), std::string::npos);
    }
}

} // namespace
