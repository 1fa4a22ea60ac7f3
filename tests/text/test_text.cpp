// The shared text helpers: UTF-8 validation and repair, hexadecimal digits, markup escaping and bounded JSON.
#include "text/hex.h"
#include "text/json.h"
#include "text/markup.h"
#include "text/unicode.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, ValidationAndRepairTable) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string bytes;
        std::size_t firstInvalid; // npos: valid
        std::string repaired;
    } cases[] = {
        {"", std::string::npos, ""},
        {"plain", std::string::npos, "plain"},
        {"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", std::string::npos, "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBF", std::string::npos, "\xEF\xBF\xBF"},
        {"\xF4\x8F\xBF\xBF", std::string::npos, "\xF4\x8F\xBF\xBF"},
        {std::string("nul\0in", 6), std::string::npos, std::string("nul\0in", 6)},
        {"\xC0\x80", 0, fffd + fffd},                       // overlong: two bytes that start nothing
        {"a\xE0\x80\x80", 1, "a" + fffd + fffd + fffd},     // overlong
        {"\xED\xA0\x80", 0, fffd + fffd + fffd},            // surrogate
        {"\xF4\x90\x80\x80", 0, fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\x80", 0, fffd},                                  // lone continuation
        {"\xC3", 0, fffd},                                  // truncated
        {"ab\xFF", 2, "ab" + fffd},
        {"\xE2\x82", 0, fffd},                // truncated three-byte form: one maximal subpart
        {"ok\xC3\x28", 2, "ok" + fffd + "("}, // bad continuation keeps the next character
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(text::firstInvalidUtf8(c.bytes), c.firstInvalid);
        EXPECT_EQ(text::isValidUtf8(c.bytes), c.firstInvalid == std::string::npos);
        EXPECT_EQ(text::toValidUtf8(c.bytes), c.repaired);
        EXPECT_TRUE(text::isValidUtf8(text::toValidUtf8(c.bytes)));
        // In pieces, split anywhere (a character cut in two included), and byte by byte, inside a longer text.
        const std::string framed = "x" + c.bytes + "\xC3\xA4y";
        for (std::size_t at = 0; at <= framed.size(); ++at) {
            text::Utf8Check pieces;
            pieces.add(std::string_view(framed).substr(0, at));
            pieces.add(std::string_view(framed).substr(at));
            EXPECT_EQ(pieces.valid(), text::isValidUtf8(framed)) << "split at " << at;
        }
        text::Utf8Check bytes;
        for (const char byte : c.bytes)
            bytes.add(std::string_view(&byte, 1));
        EXPECT_EQ(bytes.valid(), c.firstInvalid == std::string::npos);
    }
    text::Utf8Check cutShort;
    cutShort.add("ok\xF0\x9F\x98");
    EXPECT_FALSE(cutShort.valid()); // a body that ends inside a character
}

TEST(Utf8, EncodesEveryLength) {
    std::string out;
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'})
        text::appendUtf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// "é" composed (U+00E9) and decomposed (e, U+0301); "ö" likewise.
const std::string kEComposed = "\xC3\xA9", kEDecomposed = "e\xCC\x81";
const std::string kOComposed = "\xC3\xB6", kODecomposed = "o\xCC\x88";

TEST(Unicode, NormalFormsBothWays) {
    const struct {
        std::string text, nfc, nfd;
    } cases[] = {
        {"plain ASCII", "plain ASCII", "plain ASCII"},
        {"caf" + kEComposed, "caf" + kEComposed, "caf" + kEDecomposed},
        {"caf" + kEDecomposed, "caf" + kEComposed, "caf" + kEDecomposed},
        {"\xEA\xB0\x80", "\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},       // Hangul GA, by its algorithm
        {"\xE2\x84\xAB", "\xC3\x85", "A\xCC\x8A"},                          // ANGSTROM SIGN, a singleton
        {"a\xCC\xA3\xCC\x87", "\xE1\xBA\xA1\xCC\x87", "a\xCC\xA3\xCC\x87"}, // marks in canonical order
        {"bad \xFF\xC3", "bad \xFF\xC3", "bad \xFF\xC3"},                   // not UTF-8: as it is
        {"", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(text::toNfc(c.text), c.nfc) << c.text;
        EXPECT_EQ(text::toNfd(c.text), c.nfd) << c.text;
    }
}

// Spellings of one name give one key; different names keep different keys.
TEST(Unicode, CaselessKeyJoinsCaseAndCompositionOnly) {
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"Ann@Example.com", "ann@example.COM", true},
        {"j" + kOComposed + "rg@x.de", "J\xC3\x96RG@X.DE", true},
        {"j" + kOComposed + "rg@x.de", "j" + kODecomposed + "rg@x.de", true},
        {"J\xC3\x96RG@x.de", "j" + kODecomposed + "rg@x.de", true},
        {"stra\xC3\x9F"
         "e@x.de",
         "STRASSE@x.de", true}, // full folding: ß is ss
        {"stra\xE1\xBA\x9E"
         "e@x.de",
         "strasse@x.de", true},                                         // capital sharp s
        {"\xCE\xA3\xCE\xB9\xCF\x83", "\xCF\x83\xCE\xB9\xCF\x82", true}, // Greek capital, small and final sigma
        {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", true}, // Cyrillic
        {"\xEF\xAC\x80"
         "@x",
         "FF@x", true},                                     // the ligature ff
        {"j" + kOComposed + "rg@x.de", "jorg@x.de", false}, // an accent is no letter case
        {"strasse@x.de", "strase@x.de", false},
        {"ann@x", "ann @x", false},
        {"A\xFF", "a\xFF", true}, // not UTF-8: its ASCII letters still fold
        {"A\xFF", "a\xFE", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text::caselessKey(c.a) == text::caselessKey(c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(text::caselessKey("J\xC3\x96RG"), "j" + kOComposed + "rg");
}

TEST(Hex, DigitsBothWays) {
    EXPECT_EQ(text::hexDigitValue('0'), 0);
    EXPECT_EQ(text::hexDigitValue('a'), 10);
    EXPECT_EQ(text::hexDigitValue('F'), 15);
    EXPECT_EQ(text::hexDigitValue('g'), -1);
    EXPECT_EQ(text::hexDigitValue('%'), -1);
    EXPECT_EQ(text::upperHexDigit(11), 'B');
}

TEST(Markup, EscapesTheFourSpecialCharacters) {
    EXPECT_EQ(text::escapeMarkup("<b>\"a\" & 'b'</b>"), "&lt;b&gt;&quot;a&quot; &amp; 'b'&lt;/b&gt;");
}

TEST(Json, DepthLimitIsEnforcedBeforeParsing) {
    EXPECT_EQ(text::jsonDepth("{\"a\":[1,{\"b\":\"[[[[\"}]}"), 3u); // brackets in strings do not count
    EXPECT_EQ(text::jsonDepth("\"\\\"[\""), 0u);                    // escaped quote keeps the string open

    const std::string atLimit = std::string(text::kMaxJsonDepth, '[') + std::string(text::kMaxJsonDepth, ']');
    EXPECT_NO_THROW(text::parseJson(atLimit));
    // Far past the limit: a recursive parse or walk of it would overflow the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(text::parseJson(deep), text::JsonTooDeep);
    EXPECT_THROW(text::parseOrderedJson(std::string(200000, '{')), text::JsonTooDeep);
    EXPECT_THROW(text::parseJson("{\"a\":"), nlohmann::json::parse_error);
    EXPECT_THROW(text::parseJson("\xFF"), nlohmann::json::parse_error);
    EXPECT_EQ(text::parseOrderedJson("{\"b\":1,\"a\":2}").begin().key(), "b");
}

} // namespace
