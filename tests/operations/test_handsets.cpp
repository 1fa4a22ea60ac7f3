// The handset list: target, lenient parsing into one row per handset, and the order by status.
#include "operations/handsets.h"
#include "operations/operationerror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::vector<std::string>> texts(const std::vector<SheetTable::Row> &rows) {
    std::vector<std::vector<std::string>> result;
    for (const SheetTable::Row &row : rows) {
        std::vector<std::string> line;
        for (const CellValue &cell : row)
            line.push_back(cell.text());
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> column(const std::vector<SheetTable::Row> &rows, std::size_t index) {
    std::vector<std::string> values;
    for (const SheetTable::Row &row : rows)
        values.push_back(row[index].text());
    return values;
}

} // namespace

TEST(HandsetTarget, PercentEncodesTheTokenAsQueryValue) {
    EXPECT_EQ(handsetListTarget("https://acme.tessaron.com/", "ab+c d/é"),
              "https://acme.tessaron.com/services/handsets?operation=list&securityToken=ab%2Bc%20d%2F%C3%A9");
    EXPECT_EQ(handsetListTarget("https://acme.tessaron.com/", "Az09-._~"),
              "https://acme.tessaron.com/services/handsets?operation=list&securityToken=Az09-._~");
}

TEST(ReadHandsets, TakesTextContentOfMixedCaseNestedAndEscapedElements) {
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

TEST(ReadHandsets, PagesWithoutHandsetsGiveNoRowsAndAnEmptyBodyIsRejected) {
    EXPECT_TRUE(readHandsets("<html><head><title>502 Bad Gateway</title></head><body>Bad</body></html>").empty());
    EXPECT_TRUE(readHandsets("{\"error\":\"not xml\"}").empty());
    EXPECT_TRUE(readHandsets("  \n").empty());
    EXPECT_THROW(readHandsets(""), OperationError);
}

TEST(ReadHandsets, ATreeOfTooManyNodesIsRefusedWhileHandsetsReadLeaveIt) {
    std::string comments;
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
    for (int i = 0; i < 300; ++i)
        handsets += "<handset><status>s</status><!----><!----><!----></handset>";
    EXPECT_EQ(readHandsets("<handsets>" + handsets + "</handsets>", 1000).size(), 300u);
}

TEST(DevicesTable, SortsByStatusCodePointStablyAndKeepsRowsTogether) {
    const std::vector<std::pair<std::string, std::string>> input = {
        {"Busy", "1"},  {"available", "2"}, {"Available", "3"}, {"Busy", "4"}, {"", "5"},
        {"Ärger", "6"}, {"Bus", "7"},       {"Available", "8"}, {"Busy", "9"}};
    std::vector<SheetTable::Row> rows;
    for (const auto &[status, id] : input) {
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
