// The shared text helpers: UTF-8 validation and repair, hexadecimal digits, markup escaping and bounded JSON.
#include "text/hex.h"
#include "text/json.h"
#include "text/markup.h"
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
