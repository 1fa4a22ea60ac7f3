// Tests of cell values, their texts and comparison with false, sheet tables, and the pure helpers of the reader.
#include "workbook/cellvalue.h"
#include "workbook/dateserial.h"
#include "workbook/escapes.h"
#include "workbook/sheettable.h"
#include "workbook/xlsxreader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

namespace {

// Checks the value types of the workbook code without opening a workbook: CellValue, SheetTable,
// the _xHHHH_ escapes and the conversion between date serials and DateTime. Many tests walk a
// table of inputs and expected results and put the input or a label in the failure message. The
// SheetTable tests look at what a lookup, a column change, a copy or a move leaves behind. Two
// tests are about memory: how a cell holds its text, and who keeps the rows' memory resource
// alive.
struct TextCase {
    const char *label;
    CellValue value;
    std::string text;
    bool equalsFalse;
};

// equalsFalse holds for the Boolean false and for numeric zero, minus zero included; the texts
// "False" and "0" are not false. The expected number texts are the shortest that read back to the
// same double, so one third ends after sixteen digits and 1e20 takes exponent form, while 2 to the
// power 53 stays whole. An empty cell is "nan" by itself but null inside a list.
TEST(CellValueTest, CellTextAndEqualityWithFalse) {
    const DateTime joined{2023, 3, 5, 14, 7, 9};
    const TextCase cases[] = {
        {"empty", CellValue(), "nan", false},
        {"text", CellValue::fromText("ann@example.com"), "ann@example.com", false},
        {"text kept as is", CellValue::fromText("  Mixed Case  "), "  Mixed Case  ", false},
        {"text False", CellValue::fromText("False"), "False", false},
        {"text 0", CellValue::fromText("0"), "0", false},
        {"whole number", CellValue::fromNumber(5), "5", false},
        {"negative whole", CellValue::fromNumber(-3), "-3", false},
        {"million", CellValue::fromNumber(1000000), "1000000", false},
        {"zero", CellValue::fromNumber(0), "0", true},
        {"negative zero", CellValue::fromNumber(-0.0), "0", true},
        {"tenth", CellValue::fromNumber(0.1), "0.1", false},
        {"two and a half", CellValue::fromNumber(2.5), "2.5", false},
        {"third", CellValue::fromNumber(1.0 / 3), "0.3333333333333333", false},
        {"large", CellValue::fromNumber(1e20), "1e+20", false},
        {"largest exact integer", CellValue::fromNumber(9007199254740992.0), "9007199254740992", false},
        {"small", CellValue::fromNumber(1e-05), "1e-05", false},
        {"true", CellValue::fromBoolean(true), "True", false},
        {"false", CellValue::fromBoolean(false), "False", true},
        {"date-time", CellValue::fromDateTime(joined), "2023-03-05 14:07:09", false},
        {"list", CellValue::fromList({CellValue::fromText("Admin"), CellValue::fromText("User")}),
         R"(["Admin","User"])", false},
        {"empty list", CellValue::fromList({}), "[]", false},
        {"mixed list",
         CellValue::fromList({CellValue::fromNumber(2), CellValue::fromNumber(0.5), CellValue::fromBoolean(false),
                              CellValue(), CellValue::fromText("a\"b")}),
         R"([2,0.5,false,null,"a\"b"])", false},
        // Texts that JSON takes as they are, and the first of each kind that it does not.
        {"plain texts", CellValue::fromList({CellValue::fromText(" ~/{}[],:' "), CellValue::fromText("")}),
         R"([" ~/{}[],:' ",""])", false},
        {"text list with escapes",
         CellValue::fromList({CellValue::fromText("a"), CellValue::fromText("b\\"), CellValue::fromText("t\t"),
                              CellValue::fromText("\x7F"), CellValue::fromText("\xC3\xA9")}),
         "[\"a\",\"b\\\\\",\"t\\t\",\"\x7F\",\"\xC3\xA9\"]", false},
        {"text then list", CellValue::fromList({CellValue::fromText("a"), CellValue::fromList({})}), R"(["a",[]])",
         false},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(c.value.cellText(), c.text) << c.label;
        EXPECT_EQ(c.value.equalsFalse(), c.equalsFalse) << c.label;
    }
    EXPECT_EQ(CellValue::fromNumber(std::numeric_limits<double>::quiet_NaN()).cellText(), "nan");
}

TEST(CellValueTest, KindsAndEquality) {
    EXPECT_EQ(CellValue().kind(), CellValue::Kind::Empty);
    EXPECT_EQ(CellValue::fromText("x").kind(), CellValue::Kind::Text);
    EXPECT_EQ(CellValue::fromNumber(1).kind(), CellValue::Kind::Number);
    EXPECT_EQ(CellValue::fromBoolean(true).kind(), CellValue::Kind::Boolean);
    EXPECT_EQ(CellValue::fromDateTime({}).kind(), CellValue::Kind::DateTime);
    EXPECT_EQ(CellValue::fromList({}).kind(), CellValue::Kind::List);
    // A number and a text that print alike are different values.
    EXPECT_NE(CellValue::fromNumber(1), CellValue::fromText("1"));
    // Both sides answer true to equalsFalse, yet they differ in kind and so are unequal.
    EXPECT_NE(CellValue::fromBoolean(false), CellValue::fromNumber(0));
    EXPECT_EQ(CellValue::fromText("a"), CellValue::fromText("a"));
}

SheetTable sampleTable() {
    return SheetTable(
        {"Email", "Status"},
        {{CellValue::fromText("a@x"), CellValue::fromText("old")}, {CellValue::fromText("b@x"), CellValue()}},
        "CreateUser");
}

TEST(SheetTableTest, LooksUpCellsByExactColumnName) {
    SheetTable table = sampleTable();
    EXPECT_EQ(table.rowCount(), 2u);
    EXPECT_EQ(table.cell("Email", 1).text(), "b@x");
    EXPECT_TRUE(table.hasColumn("Status"));
    EXPECT_FALSE(table.hasColumn("email"));
    // Caught by hand because EXPECT_THROW would not show the message, which must name both the
    // column asked for and the sheet.
    try {
        table.cell("email", 0);
        FAIL() << "a column differing in case was found";
    } catch (const WorkbookError &error) {
        EXPECT_NE(std::string(error.what()).find("'email'"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("CreateUser"), std::string::npos) << error.what();
    }
    EXPECT_THROW(table.cell("Email", 2), WorkbookError);
}

TEST(SheetTableTest, SetColumnReplacesInPlaceOrAppends) {
    SheetTable table = sampleTable();
    table.setColumn("Status", {CellValue::fromText("Success"), CellValue::fromText("Failed")});
    EXPECT_EQ(table.columnNames(), (std::vector<std::string>{"Email", "Status"}));
    EXPECT_EQ(table.cell("Status", 0).text(), "Success");
    EXPECT_EQ(table.cell("Status", 1).text(), "Failed");

    // A new name goes to the end, and each row grows by one cell to keep the width of the header.
    table.setColumn("Message", {CellValue::fromText("ok"), CellValue()});
    EXPECT_EQ(table.columnNames(), (std::vector<std::string>{"Email", "Status", "Message"}));
    EXPECT_EQ(table.rows()[0].size(), 3u);
    EXPECT_EQ(table.cell("Message", 0).text(), "ok");

    EXPECT_THROW(table.setColumn("Message", {CellValue()}), WorkbookError);
    EXPECT_THROW(table.setColumn("Other", {}), WorkbookError);
    // The refused Other must not have left its name behind, or the header would be wider than the
    // rows.
    EXPECT_EQ(table.columnNames().size(), 3u);
}

TEST(SheetTableTest, SheetRowsComeFromTheSheetOrFollowThePosition) {
    // Built by code: below the header row, position + 2.
    SheetTable built = sampleTable();
    EXPECT_EQ(built.sheetRow(0), 2u);
    EXPECT_EQ(built.sheetRow(1), 3u);
    EXPECT_THROW(built.sheetRow(2), WorkbookError);

    const std::vector<SheetTable::Row> rows = {{CellValue::fromText("a")}, {CellValue::fromText("b")}};
    // Explicit sheet rows may have gaps, as where blank rows were dropped: position 1 stands on
    // sheet row 9, not on 1 + 2 = 3. Adding a column leaves the numbers alone.
    SheetTable read({"Email"}, rows, "CreateUser", {4, 9});
    read.setColumn("Status", {CellValue::fromText("Success"), CellValue::fromText("Failed")});
    EXPECT_EQ(read.sheetRow(1), 9u);
    // Three lists are refused: one number for two rows, two equal numbers, and a first row of 1,
    // which leaves no place for a header above it.
    EXPECT_THROW(SheetTable({"Email"}, rows, "CreateUser", {4}), WorkbookError);
    EXPECT_THROW(SheetTable({"Email"}, rows, "CreateUser", {5, 5}), WorkbookError);
    EXPECT_THROW(SheetTable({"Email"}, rows, "CreateUser", {1, 3}), WorkbookError);
}

TEST(CellValueTest, SharedTextsAreTextsLikeAnyOther) {
    auto shared = std::make_shared<const std::string>("Admin");
    const CellValue cell = CellValue::fromSharedText(shared);
    EXPECT_EQ(cell.kind(), CellValue::Kind::Text);
    EXPECT_EQ(cell, CellValue::fromText("Admin"));
    EXPECT_EQ(CellValue::fromText("Admin"), cell);
    EXPECT_NE(cell, CellValue::fromText("admin"));
    EXPECT_EQ(cell.cellText(), "Admin");
    EXPECT_EQ(CellValue::fromList({cell}).cellText(), R"(["Admin"])");
    // A list holding ill-formed UTF-8 still gives its JSON text, the bad bytes replaced.
    EXPECT_EQ(CellValue::fromList({CellValue::fromText("a\xFF")}).cellText(), "[\"a\xEF\xBF\xBD\"]");
}

TEST(CellValueTest, TextsOfEveryLengthAndHoldingKeepTheirBytesThroughCopiesAndAssignments) {
    // Lengths around the most a cell holds itself, and zero bytes inside.
    const std::string texts[] = {"a",
                                 std::string(CellValue::heldTextBytes, 'b'),
                                 std::string(CellValue::heldTextBytes + 1, 'c'),
                                 std::string("d\0e", 3),
                                 std::string(CellValue::heldTextBytes, '\0') + "f",
                                 std::string(5000, 'g')};
    // Gets three cells per text in the order of texts, so cell i holds texts[i / 3]; cell 7, say,
    // holds texts[2].
    std::vector<CellValue> cells;
    for (const std::string &text : texts) {
        auto shared = std::make_shared<const std::string>(text);
        // The same text in three forms. The last uses the aliasing constructor of shared_ptr: the
        // pointer leads to the characters, while the ownership is that of the whole string. The
        // length goes along because a zero byte inside the text would otherwise end it early.
        const CellValue forms[] = {
            CellValue::fromText(text), CellValue::fromSharedText(shared),
            CellValue::fromTableText(std::shared_ptr<const char>(shared, shared->data()), text.size())};
        for (const CellValue &form : forms) {
            EXPECT_EQ(form.kind(), CellValue::Kind::Text);
            EXPECT_EQ(form.text(), text);
            EXPECT_EQ(form.cellText(), text);
            EXPECT_EQ(form, forms[0]);
            EXPECT_NE(form, CellValue::fromText(text + "x"));
            cells.push_back(form);
        }
    }
    // Every cell assigned over every other: texts of each holding replace each other, and a cell over itself.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        for (std::size_t j = 0; j < cells.size(); ++j) {
            CellValue target = cells[j];
            target = cells[i];
            EXPECT_EQ(target.text(), texts[i / 3]) << i << " over " << j;
            // Assigning back into the cell just moved from shows that it can still take a value;
            // the line after that assigns the cell to itself.
            CellValue moved = std::move(target);
            target = moved;
            target = std::as_const(target);
            EXPECT_EQ(target.text(), texts[i / 3]) << i << " over " << j;
        }
    }
    CellValue number = CellValue::fromNumber(2);
    number = cells.back();
    EXPECT_EQ(number.text(), texts[5]);
    number = CellValue::fromNumber(3);
    EXPECT_EQ(number.number(), 3.0);
}

TEST(SheetTableTest, ATableKeepsTheMemoryOfItsRowsAndACopyNeedsNoneOfIt) {
    auto memory = std::make_shared<std::pmr::monotonic_buffer_resource>();
    // Watches the resource without keeping it alive; expired() turns true once the last owner has
    // let go.
    const std::weak_ptr<std::pmr::memory_resource> watch = memory;
    const std::string longText(100, 'x');
    std::vector<SheetTable::Row> rows;
    // The row takes its storage from the resource, so it must not outlive it, which is why the
    // table below receives rows and resource together.
    rows.emplace_back(memory.get());
    rows.back().push_back(CellValue::fromText(longText));
    SheetTable copy;
    SheetTable assigned = SheetTable({"A"}, {SheetTable::Row{CellValue::fromText("before")}});
    {
        SheetTable table({"A"}, std::move(rows), "", {}, std::move(memory));
        copy = table;
        // The move hands the resource on to assigned, so the end of this block does not release
        // it.
        assigned = std::move(table);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_FALSE(watch.expired());
    // Overwrites the last owner with the copy, whose cells lie elsewhere. Both tables must then
    // still give the long text, with the resource gone.
    assigned = copy;
    EXPECT_TRUE(watch.expired()) << "a copy, or the table assigned over, still holds the memory";
    EXPECT_EQ(copy.cell("A", 0).text(), longText);
    EXPECT_EQ(assigned.cell("A", 0).text(), longText);
}

TEST(SheetTableTest, BuildingChecksRowWidths) {
    EXPECT_THROW(SheetTable({"A", "B"}, {{CellValue()}}), WorkbookError);
    SheetTable empty({"A"}, {});
    EXPECT_EQ(empty.rowCount(), 0u);
}

TEST(EscapesTest, DecodesAndEncodesPackageEscapes) {
    // A surrogate pair joins into one character: D83D and DE00 give U+1F600, four bytes in UTF-8,
    // while a lone half becomes U+FFFD. Text without four hex digits or without the closing
    // underscore stays as written.
    const std::pair<std::string, std::string> cases[] = {
        {"plain_text", "plain_text"},
        {"_x0001_a", "\x01"
                     "a"},
        {"_x000d_", "\r"},
        {"_x005F_x0041_", "_x0041_"},
        {"_x00E9_", "\xC3\xA9"},
        {"_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
        {"_xD83D_", "\xEF\xBF\xBD"},
        {"_x12G4_", "_x12G4_"},
        {"_x0041", "_x0041"},
    };
    for (const auto &[escaped, text] : cases)
        EXPECT_EQ(decodeXlsxEscapes(escaped), text) << escaped;

    // The explicit length of 15 keeps the zero byte at the end of the literal. Encoding escapes
    // the carriage return but not the line feed, and also the underscore of a literal _x0041_,
    // which would otherwise decode to A; _x1_ has too few digits to be mistaken and stays.
    const std::string awkward = std::string("a\x01 b\r\n_x0041_ \x00", 15) + "\xEF\xBF\xBE" + "_x1_";
    const std::string encoded = encodeXlsxEscapes(awkward);
    EXPECT_EQ(encoded, "a_x0001_ b_x000D_\n_x005F_x0041_ _x0000__xFFFE__x1_");
    EXPECT_EQ(decodeXlsxEscapes(encoded), awkward);
    // An escape that follows "_xHHHH" closes the pattern with its own underscore.
    for (const std::string &text :
         {std::string("_x005F\x04"), std::string("_x0041\r"), std::string("_x0041\xEF\xBF\xBF")})
        EXPECT_EQ(decodeXlsxEscapes(encodeXlsxEscapes(text)), text) << encodeXlsxEscapes(text);
}

TEST(DateFormatTest, RecognisesDateAndTimeParts) {
    // Letters count only outside quotes, backslash escapes and brackets such as [Red], whose d is
    // no day. An unclosed quote runs to the end, so the d in it counts for nothing.
    const std::pair<const char *, bool> cases[] = {
        {"yyyy-mm-dd", true}, {"d/m/yyyy\\ h:mm", true}, {"[h]:mm:ss", true},      {"hh:mm AM/PM", true},
        {"General", false},   {"0.00", false},           {"0.00\" days\"", false}, {"[Red]#,##0", false},
        {"0.00E+00", false},  {"#,##0\\ \\s", false},    {"_-* #,##0_-", false},   {"[$-409]mmm d", true},
        {"@", false},         {"\"unclosed", false},
    };
    for (const auto &[code, isDate] : cases)
        EXPECT_EQ(isDateFormatCode(code), isDate) << code;

    // An elapsed time needs a bracket holding one letter h, m or s, repeated or not and in either
    // case, so [hm] is none; the bracket must be closed and outside quotes.
    const std::pair<const char *, bool> elapsed[] = {
        {"[h]:mm:ss", true},
        {"[hh]:mm", true},
        {"[mm]:ss", true},
        {"[SS].000", true},
        {"[m]", true},
        {"h:mm:ss", false},
        {"[Red][h]:mm", true},
        {"[Red]0.00", false},
        {"[hm]", false},
        {"\"[h]\"", false},
        {"[$-409]h:mm AM/PM", false},
        {"[h", false},
    };
    for (const auto &[code, isElapsed] : elapsed)
        EXPECT_EQ(isElapsedTimeFormatCode(code), isElapsed) << code;
}

TEST(DateSerialTest, ConvertsBothDateSystems) {
    struct Case {
        double serial;
        bool date1904;
        DateTime expected;
    };
    // Between 59, which is 28 February 1900, and 61, which is 1 March, lies serial 60, the 29
    // February that never was. Times round to whole seconds: 0.58829861111 of a day is 50829
    // seconds, 14:07:09, and 44197.99999999 rounds up into the next day.
    const Case cases[] = {
        {1, false, {1900, 1, 1, 0, 0, 0}},
        {59, false, {1900, 2, 28, 0, 0, 0}},
        {61, false, {1900, 3, 1, 0, 0, 0}},
        {36525, false, {1999, 12, 31, 0, 0, 0}},
        {44990.58829861111, false, {2023, 3, 5, 14, 7, 9}},
        {44197.99999999, false, {2021, 1, 2, 0, 0, 0}},
        {0, true, {1904, 1, 1, 0, 0, 0}},
        {42370.127777777778, true, {2020, 1, 2, 3, 4, 0}},
        {2958465.5, false, {9999, 12, 31, 12, 0, 0}},
    };
    for (const Case &c : cases) {
        DateTime result;
        ASSERT_TRUE(dateTimeFromSerial(c.serial, c.date1904, result)) << c.serial;
        EXPECT_EQ(dateTimeText(result), dateTimeText(c.expected)) << c.serial;
        double serial;
        if (!c.date1904) {
            ASSERT_TRUE(serialFromDateTime(result, serial));
            // The way back starts from whole seconds, so the serial is rounded likewise:
            // 44197.99999999 returns as 44198, which is 1e-8 off and would miss the tolerance of
            // 1e-9.
            EXPECT_NEAR(serial, std::round(c.serial * 86400) / 86400, 1e-9) << c.serial;
        }
    }
    DateTime unused;
    EXPECT_FALSE(dateTimeFromSerial(-1, false, unused));
    EXPECT_FALSE(dateTimeFromSerial(3e6, false, unused));
    EXPECT_FALSE(dateTimeFromSerial(std::nan(""), false, unused));
    double serial;
    // Day zero is 31 December 1899 and gives 0; the day before has no serial in this system.
    EXPECT_TRUE(serialFromDateTime({1899, 12, 31, 0, 0, 0}, serial));
    EXPECT_EQ(serial, 0.0);
    EXPECT_FALSE(serialFromDateTime({1899, 12, 30, 0, 0, 0}, serial));
}

} // namespace
