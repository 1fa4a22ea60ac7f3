// Response bodies are taken as text only when they are strictly valid UTF-8.
#include "operations/operationerror.h"
#include "operations/utf8.h"

#include <gtest/gtest.h>

TEST(RequireUtf8, AcceptsWellFormedTextAndRejectsEveryMalformedShape) {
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
        if (c.valid) {
            EXPECT_EQ(requireUtf8(c.bytes, "The body"), c.bytes);
        } else {
            EXPECT_THROW(requireUtf8(c.bytes, "The body"), OperationError) << testing::PrintToString(c.bytes);
        }
    }
}
