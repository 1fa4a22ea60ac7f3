// The handset list: target, lenient parsing into one row per handset, and the order by status.
#include "operations/handsets.h"
#include "operations/operationerror.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Flattens cells to their texts for plain comparison. An empty cell and an empty text look the
// same here.
std::vector<std::vector<std::string>> texts(const std::vector<SheetTable::Row> &rows) {
    std::vector<std::vector<std::string>> result;
    for (const SheetTable::Row &row : rows) {
        std::vector<std::string> line;
        for (const CellValue &cell : row)
            line.emplace_back(cell.text());
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> column(const std::vector<SheetTable::Row> &rows, std::size_t index) {
    std::vector<std::string> values;
    for (const SheetTable::Row &row : rows)
        values.emplace_back(row[index].text());
    return values;
}

// The rows as texts, or the error text.
std::string outcome(const std::function<std::vector<SheetTable::Row>()> &read) {
    // Turns rows and errors alike into one string, so two readers can be compared with a single
    // EXPECT_EQ even where both refuse the body. Exceptions other than OperationError are not
    // caught and fail the test.
    try {
        std::string result;
        for (const std::vector<std::string> &line : texts(read())) {
            // The brackets keep cell borders visible: "a", "bc" gives [a][bc] and "ab", "c" gives
            // [ab][c], which would be equal if simply joined.
            for (const std::string &cell : line)
                result += "[" + cell + "]";
            result += "\n";
        }
        return result;
    } catch (const OperationError &error) {
        return std::string("error: ") + error.what();
    }
}

// Read as binary so that line ends arrive unchanged, since a carriage return decides which reader
// takes the body. A file that cannot be opened gives an empty string and no error, so a test has
// to check for that itself.
std::string fixture(const std::string &name) {
    std::ifstream in(std::string(TESSARON_TEST_DATA) + "/operations/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// The slash at the end of the base address is not doubled. A letter such as é is escaped byte by
// byte from its UTF-8 form, C3 A9, while letters, digits and the four marks - . _ ~ pass
// unchanged.
TEST(HandsetTarget, PercentEncodesTheTokenAsQueryValue) {
    EXPECT_EQ(handsetListTarget("https://acme.tessaron.com/", "ab+c d/é"),
              "https://acme.tessaron.com/services/handsets?operation=list&securityToken=ab%2Bc%20d%2F%C3%A9");
    EXPECT_EQ(handsetListTarget("https://acme.tessaron.com/", "Az09-._~"),
              "https://acme.tessaron.com/services/handsets?operation=list&securityToken=Az09-._~");
}

TEST(ReadHandsets, TakesTextContentOfMixedCaseNestedAndEscapedElements) {
    // Inside CDATA the <x> is text and stays, whereas the <b> in the manufacturer is markup and
    // goes, leaving its text. The quotes are written once in hexadecimal (201C) and once in
    // decimal (8221, which is 201D), and both forms must decode. An element closed at once and one
    // with nothing between its tags both give an empty text.
    const std::string body = R"(<?xml version="1.0" encoding="UTF-8"?>
<Response><Handsets>
  <HANDSET>
    <Manufacturer>Sam<b>sung</b> &amp; Co</Manufacturer><Model>Galaxy &#x201C;S&#8221;</Model><os/>
    <OsVersion>14</OsVersion><Status>Busy</Status><DeviceId>D-1</DeviceId>
    <Resolution><![CDATA[1080<x>2400 & more]]></Resolution><Location>Lab &lt;A&gt;</Location>
  </HANDSET>
  <handset><manufacturer>Apple</manufacturer><model>iPhone</model><os>iOS</os><osversion>17.1</osversion>
    <status>Available</status><deviceid>D-2</deviceid><resolution></resolution><location>Lab B</location></handset>
</Handsets></Response>)";
    EXPECT_EQ(texts(readHandsets(body)),
              (std::vector<std::vector<std::string>>{
                  {"Samsung & Co", "Galaxy \u201CS\u201D", "", "14", "Busy", "D-1", "1080<x>2400 & more", "Lab <A>"},
                  {"Apple", "iPhone", "iOS", "17.1", "Available", "D-2", "", "Lab B"}}));
}

// Each handset fills its own row. The missing location of the first stays empty instead of taking
// L2 from the second, a repeated model keeps its first value, and a handset is found at whatever
// depth it sits, here inside two other elements.
TEST(ReadHandsets, OneRowPerHandsetEvenWhenElementsAreMissingOrRepeated) {
    const std::string body =
        "<handsets>"
        "<handset><manufacturer>M1</manufacturer><model>A</model><os>Android</os><osversion>13</osversion>"
        "<status>Busy</status><deviceid>D-1</deviceid><resolution>R1</resolution></handset>"
        "<handset><manufacturer>M2</manufacturer><model>B</model><model>B-again</model><os>Android</os>"
        "<osversion>12</osversion><status>Free</status><deviceid>D-2</deviceid><resolution>R2</resolution>"
        "<location>L2</location></handset>"
        "<group><inner><handset><status>Deep</status><location>L3</location></handset></inner></group>"
        "</handsets>";
    EXPECT_EQ(texts(readHandsets(body)),
              (std::vector<std::vector<std::string>>{{"M1", "A", "Android", "13", "Busy", "D-1", "R1", ""},
                                                     {"M2", "B", "Android", "12", "Free", "D-2", "R2", "L2"},
                                                     {"", "", "", "", "Deep", "", "", "L3"}}));
}

// A body that holds something but no handset gives no rows, even if it is just blanks. A body of
// length zero is an error instead.
TEST(ReadHandsets, PagesWithoutHandsetsGiveNoRowsAndAnEmptyBodyIsRejected) {
    EXPECT_TRUE(readHandsets("<html><head><title>502 Bad Gateway</title></head><body>Bad</body></html>").empty());
    EXPECT_TRUE(readHandsets("{\"error\":\"not xml\"}").empty());
    EXPECT_TRUE(readHandsets("  \n").empty());
    EXPECT_THROW(readHandsets(""), OperationError);
}

// A parser that stops at its depth limit would drop the rest of the document. Returning the
// "early" handset without the "late" one would look like a complete list, so the reader has to
// throw.
TEST(ReadHandsets, NestingDeeperThanTheParserGoesIsRefusedNotCutShort) {
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<level>";
    deep += "</level>";
    try {
        readHandsets("<handsets><handset><status>early</status></handset>" + deep +
                     "<handset><status>late</status></handset></handsets>");
        ADD_FAILURE() << "no error";
    } catch (const OperationError &error) {
        EXPECT_NE(std::string(error.what()).find("nested too deeply"), std::string::npos) << error.what();
    }
    deep.clear();
    // 200 levels are within the limit, and leaving them unclosed does no harm.
    for (int i = 0; i < 200; ++i)
        deep += "<level>";
    EXPECT_EQ(readHandsets("<handsets>" + deep + "<handset><status>s</status></handset></handsets>").size(), 1u);
    // The HTML parser's implied html and body count towards its depth; the XML reader leaves the limit to it.
    for (int depth = 240; depth <= 260; ++depth) {
        // Steps through the depths around the limit one by one. No exact limit is written into the
        // test; it asks only that readHandsets and the lenient reader give the same rows or the
        // same error on both sides of it.
        SCOPED_TRACE(depth);
        std::string nested;
        for (int i = 0; i < depth; ++i)
            nested += "<level>";
        nested += "<handset/>";
        for (int i = 0; i < depth; ++i)
            nested += "</level>";
        EXPECT_EQ(outcome([&] { return readHandsets(nested); }),
                  outcome([&] { return readHandsetsLeniently(nested); }));
    }
}

TEST(ReadHandsets, ATreeOfTooManyNodesIsRefusedWhileHandsetsReadLeaveIt) {
    std::string comments;
    // Comments count as nodes too, so 1001 of them go past the limit of 1000 before the handset is
    // reached.
    for (int i = 0; i < 1001; ++i)
        comments += "<!---->";
    try {
        readHandsets("<handsets>" + comments + "<handset><status>late</status></handset></handsets>", 1000);
        ADD_FAILURE() << "no error";
    } catch (const OperationError &error) {
        EXPECT_NE(std::string(error.what()).find("too large to read"), std::string::npos) << error.what();
    }
    // As many handsets as there may be nodes at once: each leaves the tree once read.
    std::string handsets;
    // Each handset makes six nodes: itself, its status, the text and three comments. All 300 come
    // to 1800 nodes, well past the limit of 1000, and are still read because the limit applies to
    // what the tree holds at one time.
    for (int i = 0; i < 300; ++i)
        handsets += "<handset><status>s</status><!----><!----><!----></handset>";
    EXPECT_EQ(readHandsets("<handsets>" + handsets + "</handsets>", 1000).size(), 300u);
}

// Sorting goes by code point: the empty status first, "Bus" before "Busy", capitals before small
// letters and "Ärger" last. Rows with the same status keep their input order, so Busy stays 1, 4,
// 9.
TEST(DevicesTable, SortsByStatusCodePointStablyAndKeepsRowsTogether) {
    const std::vector<std::pair<std::string, std::string>> input = {
        {"Busy", "1"},  {"available", "2"}, {"Available", "3"}, {"Busy", "4"}, {"", "5"},
        {"Ärger", "6"}, {"Bus", "7"},       {"Available", "8"}, {"Busy", "9"}};
    std::vector<SheetTable::Row> rows;
    for (const auto &[status, id] : input) {
        // The first column carries the id as well, so comparing it afterwards shows that whole
        // rows moved and not just the status cells. Index 4 is the status and 5 the device id.
        SheetTable::Row row(8, CellValue::fromText("m" + id));
        row[4] = CellValue::fromText(status);
        row[5] = CellValue::fromText(id);
        rows.push_back(row);
    }
    const SheetTable table = devicesTable(rows);
    EXPECT_EQ(table.columnNames(), handsetColumns());
    EXPECT_EQ(column(table.rows(), 4), (std::vector<std::string>{"", "Available", "Available", "Bus", "Busy", "Busy",
                                                                 "Busy", "available", "Ärger"}));
    EXPECT_EQ(column(table.rows(), 5), (std::vector<std::string>{"5", "3", "8", "7", "1", "4", "9", "2", "6"}));
    EXPECT_EQ(column(table.rows(), 0),
              (std::vector<std::string>{"m5", "m3", "m8", "m7", "m1", "m4", "m9", "m2", "m6"}));
}

// The XML reader may take a body only where the HTML parser reads the very same rows from it; everything the HTML
// parser reads otherwise must be left to it.
TEST(ReadHandsets, TheXmlReaderTakesOnlyWhatTheHtmlParserReadsAlike) {
    const std::string list = fixture("handsets.xml");
    // Without this check a fixture that could not be read would go into the cases as an empty
    // body.
    ASSERT_FALSE(list.empty());
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<level>";
    deep += "<handset><status>deep</status></handset>";
    for (int i = 0; i < 300; ++i)
        deep += "</level>";
    const struct {
        const char *what;
        std::string body;
        // Whether readWellFormedHandsets takes the body itself. Where it is false, that reader
        // must return nothing and readHandsets falls back on the lenient one. The refused bodies
        // are those where XML and HTML rules part: &nbsp; is no predefined XML entity, for
        // instance, and &#X41; needs a small x in XML.
        bool taken;
    } cases[] = {
        {"the list fixture", list, true},
        {"a byte order mark and another declared encoding",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
         "<handset><status>Z\xC3\xBCrich</status></handset>",
         true},
        {"attribute values holding > and quotes", "<handset a=\"x>y\" b='\"'><status>s</status></handset>", true},
        {"a character reference to a carriage return", "<handset><status>a&#13;b</status></handset>", true},
        {"a lone handset element", "<handset/>", true},
        {"a list without handsets", "<error>Bad request</error>", true},
        {"carriage returns", "<handset>\r\n<status>a\r\nb\rc</status></handset>", false},
        {"an HTML element with raw text", "<handset><status>a<script>b&amp;c</script></status></handset>", false},
        {"HTML elements that close each other", "<handset><p><status>1</status><p>2</p></p></handset>", false},
        {"an HTML entity", "<handset><status>a&nbsp;b</status></handset>", false},
        {"an attribute without quotes", "<handset id=1><status>a</status></handset>", false},
        {"a CDATA opening in a comment",
         "<handsets><!--<![CDATA[--><handset><status>x</status></handset><!--]]>-->"
         "</handsets>",
         false},
        {"a processing instruction holding >", "<handset><status><?p a>b?></status></handset>", false},
        {"prefixed names", "<h:handset xmlns:h=\"urn:h\"><h:status>x</h:status></h:handset>", false},
        {"a name beginning with _ (text to the HTML parser)", "<handset><_x>a</_x><status>b</status></handset>", false},
        {"a name beyond ASCII", "<handset><status\xC3\xA9>x</status\xC3\xA9><status>y</status></handset>", false},
        {"a name longer than the HTML parser reads",
         "<handset><status" + std::string(120, 'x') + ">x</status" + std::string(120, 'x') + "></handset>", false},
        {"a document type with an entity", "<!DOCTYPE h [<!ENTITY e \"Busy\">]><handset><status>&e;</status></handset>",
         false},
        {"an unclosed element", "<handsets><handset><status>x</handset></handsets>", false},
        {"an upper-case hexadecimal reference", "<handset><status>&#X41;</status></handset>", false},
        {"nesting deeper than the XML parser goes", deep, false},
        {"invalid UTF-8", "<handset><status>\xC3(</status></handset>", false},
        {"a NUL character", std::string("<handset><status>a\0b</status></handset>", 39), false},
        {"blanks only", "  \n", false},
        {"nothing", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The lenient reader's result is the yardstick for both comparisons below.
        const std::string lenient = outcome([&] { return readHandsetsLeniently(c.body); });
        EXPECT_EQ(outcome([&] { return readHandsets(c.body); }), lenient);
        // Asked directly, because the fallback hides which reader did the work: if the XML reader
        // refused every body, readHandsets would still give the right rows.
        const std::optional<std::vector<SheetTable::Row>> taken = readWellFormedHandsets(c.body);
        EXPECT_EQ(taken.has_value(), c.taken);
        if (taken) {
            EXPECT_EQ(outcome([&] { return *taken; }), lenient);
        }
    }
    // The rows come in document order, Busy before Available, since sorting is left to
    // devicesTable. The line breaks and blanks around "Pixel 8" are kept, so values are not
    // trimmed.
    EXPECT_EQ(
        texts(readHandsets(list)),
        (std::vector<std::vector<std::string>>{
            {"Samsung", "Galaxy \u201CS24\u201D & <Ultra>", "Android", "14", "Busy", "R5CW-0001",
             "1440x3120 <QHD+> & more", "Lab 'A' \"north\""},
            {"Apple", "iPhone 15", "iOS", "17.1", "Available", "00008120-0002", "", "Z\u00FCrich \u2014 2nd floor"},
            {"Google", "\n        Pixel 8\n      ", "Android", "15", "available", "PX-3", "1080x2400", "Lab B"},
            {"Inner", "", "", "", "Busy", "", "", "In a case"},
            {"", "", "", "", "Offline", "", "", ""}}));
}

// Handsets inside handsets each hold the text they share: the rows' text is bounded as a whole.
TEST(ReadHandsets, RowsHoldingTooMuchTextAreRefused) {
    std::string nested;
    // Each status contains the next handset, so all 100 statuses hold the same 1000 letters and
    // the rows add up to 100000 bytes from a body of a few thousand. A limit of exactly 100000 is
    // still accepted, and 99999 is refused.
    for (int i = 0; i < 100; ++i)
        nested += "<handset><status>";
    nested += std::string(1000, 'x');
    for (int i = 0; i < 100; ++i)
        nested += "</status></handset>";
    EXPECT_EQ(readHandsets(nested, kMaxHandsetTreeNodes, 100000).size(), 100u);
    // The second body ends with a carriage return, which the XML reader does not take, so the
    // limit and its message are also tested on the way through the HTML parser.
    for (const std::string &body : {nested, "<handsets>" + nested + "\r\n</handsets>"}) {
        try {
            readHandsets(body, kMaxHandsetTreeNodes, 99999);
            ADD_FAILURE() << "no error";
        } catch (const OperationError &error) {
            EXPECT_EQ(std::string(error.what()),
                      "The handset list is too large to read (more than 99999 bytes of text in its handsets)");
        }
    }
}

// Near its node or text limit the XML reader leaves the list to the HTML parser, whose tree decides; either way the
// answer is the same at every limit.
TEST(ReadHandsets, BothReadersAnswerAlikeAtEveryLimit) {
    const std::string list = fixture("handsets.xml");
    std::string many;
    // Five nodes to a handset make 200 in all, more than the highest node limit tried below, so
    // the larger limits work only if handsets leave the tree once read.
    for (int i = 0; i < 40; ++i)
        many += "<handset><status>s" + std::to_string(i) + "</status><!----><x/></handset>";
    for (const std::string &body : {list, "<handsets>" + many + "</handsets>"}) {
        for (std::size_t limit = 1; limit <= 60; ++limit) {
            SCOPED_TRACE(limit);
            EXPECT_EQ(outcome([&] { return readHandsets(body, limit); }),
                      outcome([&] { return readHandsetsLeniently(body, limit); }));
        }
        // Shows that at 60 nodes the XML reader does take both bodies. Otherwise the loop above
        // could be comparing the lenient reader with itself at every limit.
        EXPECT_TRUE(readWellFormedHandsets(body, 60).has_value());
        // The statuses s0 to s39 hold 110 bytes, ten of two bytes and thirty of three. The steps
        // of 7 pass from 105 to 112 there, so that body is tried on both sides of its text limit.
        for (std::size_t limit = 0; limit <= 300; limit += 7) {
            SCOPED_TRACE(limit);
            EXPECT_EQ(outcome([&] { return readHandsets(body, kMaxHandsetTreeNodes, limit); }),
                      outcome([&] { return readHandsetsLeniently(body, kMaxHandsetTreeNodes, limit); }));
        }
    }
}
