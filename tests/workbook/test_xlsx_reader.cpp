// Tests of the xlsx reader on workbooks written by openpyxl, LibreOffice Calc and by hand, and on damaged ones.
#include "tests/support/tempworkdir.h"
#include "workbook/xlsxreader.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Runs readSheet and readSheetFromMemory over stored fixtures and over packages assembled in
// memory, and compares tables or error messages. For the packages, a Parts value goes through
// buildPackage, which wraps its XML fragments into a zip; readParts then reads the sheet Data from
// those bytes, and readError turns a failure into its message. The short builders text, number,
// boolean and when spell the expected rows, which expectTable checks cell by cell. Between them
// the tests cover cell kinds, dates, limits, malformed XML, the lifetime of a table's memory and
// formulas without a saved value.
std::string fixture(const std::string &name) {
    return std::string(TESSARON_TEST_DATA) + "/workbook/" + name;
}

CellValue text(const char *value) {
    return CellValue::fromText(value);
}
CellValue number(double value) {
    return CellValue::fromNumber(value);
}
CellValue boolean(bool value) {
    return CellValue::fromBoolean(value);
}
// The time defaults to midnight, so a bare date stands for the date-time at 00:00:00 that the
// reader gives for a cell with no time.
CellValue when(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return CellValue::fromDateTime({year, month, day, hour, minute, second});
}
const CellValue none;

// Compares by CellValue equality, so a number does not pass for a text that prints alike; the kind
// goes into the message for that reason. Since this returns void, a failed ASSERT leaves the
// helper only, and the calling test goes on.
void expectTable(const SheetTable &table, const std::vector<std::string> &names,
                 const std::vector<SheetTable::Row> &rows) {
    EXPECT_EQ(table.columnNames(), names);
    ASSERT_EQ(table.rowCount(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(table.rows()[r].size(), names.size()) << "row " << r;
        for (std::size_t c = 0; c < names.size(); ++c) {
            const CellValue &actual = table.rows()[r][c];
            EXPECT_EQ(actual, rows[r][c]) << "row " << r << " column " << names[c] << ": got kind "
                                          << static_cast<int>(actual.kind()) << " '" << actual.cellText() << "'";
        }
    }
}

TEST(XlsxReaderTest, ReadsEveryKindFromOpenpyxl) {
    // A column without a heading is named after its zero-based position, hence Unnamed: 7 for the
    // eighth, and the second Email becomes Email.1. An error cell gives its code as text, and each
    // row is as wide as the header, with empty cells in the gaps.
    SheetTable table = readSheet(fixture("openpyxl_kinds.xlsx"), "CreateUser");
    EXPECT_EQ(table.sheetName(), "CreateUser");
    // Row 4 and rows 6 to 11 hold formatting only, so they are no rows.
    expectTable(table, {"Email", "FirstName", "Count", "Ratio", "Enabled", "Joined", "Note", "Unnamed: 7", "Email.1"},
                {
                    {text("ann@example.com"), text("Ann"), number(5), number(2.5), boolean(true),
                     when(2023, 3, 5, 14, 7, 9), text("False"), none, text("dup")},
                    {text("bob@example.com"), none, number(-3), number(0.1), boolean(false), when(1999, 12, 31),
                     text("=1+2"), text("#N/A"), none},
                    {text("carl@example.com"), text("  Carl  "), number(0), number(1e20), none, none, none, none, none},
                });
    EXPECT_TRUE(table.cell("Count", 2).equalsFalse());
    EXPECT_FALSE(table.cell("Note", 0).equalsFalse());
    EXPECT_EQ(table.cell("FirstName", 1).cellText(), "nan");
    EXPECT_EQ(table.cell("Enabled", 0).cellText(), "True");
}

TEST(XlsxReaderTest, MatchesSheetNamesExactly) {
    // The workbook holds both CreateUser and createuser, so a comparison that ignored case could
    // pick the wrong sheet without any error.
    expectTable(readSheet(fixture("openpyxl_kinds.xlsx"), "createuser"), {"Other"}, {{text("lower-case sheet")}});
    try {
        readSheet(fixture("openpyxl_kinds.xlsx"), "CREATEUSER");
        FAIL() << "a sheet differing in case was read";
    } catch (const WorkbookError &error) {
        // The whole message counts here: it quotes the name asked for, the path and the sheets
        // that do exist.
        EXPECT_STREQ(error.what(), ("Sheet 'CREATEUSER' not found in '" + fixture("openpyxl_kinds.xlsx") +
                                    "'; its sheets are: 'CreateUser', 'createuser', 'HeaderOnly', 'Sparse'")
                                       .c_str());
    }
}

TEST(XlsxReaderTest, HeaderOnlyAndSparseSheets) {
    expectTable(readSheet(fixture("openpyxl_kinds.xlsx"), "HeaderOnly"), {"Email", "FirstName"}, {});
    expectTable(readSheet(fixture("libreoffice.xlsx"), "HeaderOnly"), {"UserID"}, {});
    // Columns reach the right-most value of any row, rows in between that hold nothing are dropped.
    expectTable(readSheet(fixture("openpyxl_kinds.xlsx"), "Sparse"),
                {"A", "Unnamed: 1", "C", "Unnamed: 3", "Unnamed: 4"},
                {{none, number(7), none, none, none}, {none, none, none, none, text("far")}});
}

TEST(XlsxReaderTest, ReadsFormulaResultsRichTextAndErrorsFromLibreOffice) {
    // A formula cell yields its saved result, the runs of a rich text join into one string, and
    // error cells give their error code as text.
    expectTable(readSheet(fixture("libreoffice.xlsx"), "CreateUser"),
                {"Email", "Count", "Enabled", "Joined", "Error", "Joined text", "Rich"},
                {
                    {text("dana@example.com"), number(42), boolean(true), when(2021, 6, 15, 8, 30), text("#N/A"),
                     text("abcd"), text("Bold and plain")},
                    {text("eve@example.com"), number(3.75), boolean(false), none, text("#DIV/0!"), none, text("False")},
                });
}

TEST(XlsxReaderTest, HonoursThe1904DateSystem) {
    // Day 0 here is 1 January 1904. Read in the 1900 system, the same serials would fall 1462 days
    // earlier: 42370 is 2 January 2020 here and 1 January 2016 there.
    expectTable(readSheet(fixture("openpyxl_1904.xlsx"), "Dates"), {"When"},
                {{when(2020, 1, 2, 3, 4, 5)}, {when(1904, 1, 1)}});
    expectTable(readSheet(fixture("libreoffice_1904.xlsx"), "Dates"), {"When"}, {{when(2020, 1, 2, 3, 4)}});
}

TEST(XlsxReaderTest, ReadsHandMadePackages) {
    // Inline and rich strings, phonetic runs left out, escapes, cells and rows without references, custom and
    // date formats, an elapsed-time format read as a number, ISO dates, CDATA, error cells; the same with a
    // namespace prefix on every element.
    for (const char *name : {"handmade.xlsx", "handmade_prefixed.xlsx"}) {
        SCOPED_TRACE(name);
        // Both files must give this one table, since a namespace prefix is only another spelling
        // of the same element.
        expectTable(readSheet(fixture(name), "Data"), {"Name", "Value", "Note"},
                    {
                        {text("Hello, world"), when(2021, 1, 1, 12),
                         text("\x01"
                              "ctl\xF0\x9F\x98\x80")},
                        {text("_x0041_ stays & <literal>"), number(12), text("ab")},
                        {text("tab\tand\r\nbreak"), number(1.25), when(2022, 2, 3, 4, 5, 6)},
                        {number(1000), when(1899, 12, 31), text("#REF!")},
                    });
    }
}

TEST(XlsxReaderTest, RefusesBadInputWithClearErrors) {
    // Only a piece of each message is compared, as some of them carry the path of the fixture. XFD
    // is the last column of a sheet, so XFE1 is the first reference past it. The empty name stands
    // for the fixture folder itself.
    const std::pair<std::string, std::string> cases[] = {
        {"missing.xlsx", "not found"},
        {"not_a_zip.xlsx", "is not an xlsx workbook (it is not a zip archive)"},
        {"not_xlsx.xlsx", "holds no workbook part"},
        {"malformed_xml.xlsx", "Malformed XML in part 'xl/worksheets/sheet1.xml'"},
        {"shared_index_out_of_range.xlsx", "cell A1: shared-string index 7 is out of range (4 strings)"},
        {"huge_row.xlsx", "row number 99999999 is out of range"},
        {"huge_column.xlsx", "out-of-range cell reference 'XFE1'"},
        {"doctype.xlsx", "document type declarations are not accepted"},
        {"encrypted.xlsx", "is encrypted (saved with a password); save it without a password and try again"},
        {"old_binary.xlsx", "is not an xlsx workbook (it is not a zip archive)"},
        {"", "is a directory"},
    };
    for (const auto &[name, message] : cases) {
        try {
            readSheet(fixture(name), "Data");
            ADD_FAILURE() << name << " was read";
        } catch (const WorkbookError &error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << name << ": " << error.what();
        }
    }
}

TEST(XlsxReaderTest, LimitsTheBytesInflated) {
    // The sheet inflates to 20 MiB.
    XlsxReadLimits limits;
    limits.maxInflatedBytes = 1 << 20;
    try {
        readSheet(fixture("padded.xlsx"), "Data", limits);
        FAIL() << "the limit was not applied";
    } catch (const WorkbookError &error) {
        EXPECT_NE(std::string(error.what()).find("inflates beyond the limit of 1048576 bytes"), std::string::npos)
            << error.what();
    }
    // Under the default limits the same file reads, so it was the limit and not the file that
    // stopped it.
    expectTable(readSheet(fixture("padded.xlsx"), "Data"), {"Name"}, {});
}

TEST(XlsxReaderTest, ReadsFromMemoryAsFromAFile) {
    std::ifstream file(fixture("libreoffice.xlsx"), std::ios::binary);
    // The extra parentheses round the first iterator keep the line from being parsed as the
    // declaration of a function.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SheetTable table = readSheetFromMemory(bytes.data(), bytes.size(), "CreateUser");
    EXPECT_EQ(table.rows(), readSheet(fixture("libreoffice.xlsx"), "CreateUser").rows());
    // A zip keeps its directory at the end, so the first half of the bytes has none to read.
    EXPECT_THROW(readSheetFromMemory(bytes.data(), bytes.size() / 2, "CreateUser"), WorkbookError);
}

// A package held in memory, built from the given sheet, shared strings and styles parts (the workbook part names
// one sheet "Data" unless `sheets` says otherwise); the tables below vary the XML alone. Zip's deflate turns the
// long repetitions of the hostile cases into a few kilobytes.
struct Parts {
    // What goes between the sheetData tags, not a whole part; buildPackage adds the wrapping. The
    // tests fill Parts by position, as in {sheet, strings, styles, date1904, sheets}, so changing
    // the order of the fields would change what they mean.
    std::string sheet;
    std::string sharedStrings;
    // Whatever stands inside styleSheet, such as cellXfs, whose xf entries the s attribute of a
    // cell counts from zero.
    std::string styles;
    bool date1904 = false;
    // rId1 has to match the worksheet relationship that buildPackage writes, or Data would lead to
    // no part.
    std::string sheets = R"(<sheet name="Data" sheetId="1" r:id="rId1"/>)";
    // Further entries, added as named (libzip refuses two of exactly one name).
    std::vector<std::pair<std::string, std::string>> extraFiles = {};
};

// Turns a zero-based column into letters, finding the last letter first. The n - 1 is there
// because the letters have no zero: A to Z stand for 1 to 26. Column 26 starts with n = 27, gives
// A, goes on with n = 1 and gives A again, so AA; column 16383 gives D, F and X in turn, so XFD.
std::string columnLetters(std::size_t column) {
    std::string letters;
    for (std::size_t n = column + 1; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
    return letters;
}

std::string repeated(const std::string &text, std::size_t count) {
    std::string result;
    result.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        result += text;
    return result;
}

// Wraps the fragments of Parts into the six parts of a minimal workbook, linked by rId1 to rId3,
// and has libzip write them to a buffer in memory, whose bytes are returned. The entries of
// extraFiles are added last.
std::string buildPackage(const Parts &parts) {
    const std::string main = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
    const std::string relationships = R"(xmlns="http://schemas.openxmlformats.org/package/2006/relationships")";
    const std::string type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    const std::pair<std::string, std::string> files[] = {
        {"_rels/.rels", "<Relationships " + relationships + R"(><Relationship Id="rId1" Type=")" + type +
                            R"(officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
        {"xl/workbook.xml", "<workbook " + main + R"( xmlns:r="r"><workbookPr date1904=")" +
                                (parts.date1904 ? "1" : "0") + R"("/><sheets>)" + parts.sheets +
                                "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships " + relationships + R"(><Relationship Id="rId1" Type=")" + type +
             R"(worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type=")" + type +
             R"(sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId3" Type=")" + type +
             R"(styles" Target="styles.xml"/></Relationships>)"},
        {"xl/worksheets/sheet1.xml", "<worksheet " + main + "><sheetData>" + parts.sheet + "</sheetData></worksheet>"},
        {"xl/sharedStrings.xml", "<sst " + main + ">" + parts.sharedStrings + "</sst>"},
        {"xl/styles.xml", "<styleSheet " + main + ">" + parts.styles + "</styleSheet>"},
    };
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close gives up the archive's reference to the source. This second one keeps the buffer
    // alive, so that its bytes can be read afterwards; zip_source_free at the end returns it.
    zip_source_keep(buffer);
    zip_t *zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    auto add = [&](const std::string &name, const std::string &content) {
        // libzip reads the data only when the archive is closed, so it gets a copy that does not
        // depend on the lifetime of content. The 1 passed to zip_source_buffer hands that copy
        // over, and libzip releases it with free, which is why it comes from malloc.
        char *copy = static_cast<char *>(std::malloc(content.size()));
        std::memcpy(copy, content.data(), content.size());
        // ZIP_FL_OVERWRITE lets a later entry replace an earlier one of exactly the same name; the
        // test of the relationships cap swaps in its own list that way.
        zip_file_add(zip, name.c_str(), zip_source_buffer(zip, copy, content.size(), 1), ZIP_FL_OVERWRITE);
    };
    for (const auto &[name, content] : files)
        add(name, content);
    for (const auto &[name, content] : parts.extraFiles)
        add(name, content);
    zip_close(zip);
    zip_stat_t stat;
    zip_source_stat(buffer, &stat);
    std::string bytes(stat.size, '\0');
    zip_source_open(buffer);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

// The bytes die on return, so the table may hold nothing that points into them. book.xlsx is only
// the name that the messages quote; no such file is opened.
SheetTable readParts(const Parts &parts, const XlsxReadLimits &limits = {}) {
    const std::string bytes = buildPackage(parts);
    return readSheetFromMemory(bytes.data(), bytes.size(), "Data", "book.xlsx", limits);
}

// Gives the message of the WorkbookError, or "(read)" if nothing was thrown; as that equals no
// expected message, a read that should have failed shows up in the comparison.
std::string readError(const Parts &parts, const XlsxReadLimits &limits = {}) {
    try {
        readParts(parts, limits);
    } catch (const WorkbookError &error) {
        return error.what();
    }
    return "(read)";
}

// The attributes are pasted straight after the reference, so they must start with a space of their
// own; nothing is escaped.
std::string cellXml(const std::string &reference, const std::string &attributes, const std::string &content) {
    return "<c r=\"" + reference + "\"" + attributes + ">" + content + "</c>";
}

TEST(XlsxReaderTest, EmptyOrBlankValuesAreEmptyCellsOfEveryType) {
    // Columns: shared string, boolean, number, error, date, number with a date style, formula text.
    const char *types[] = {R"( t="s")", R"( t="b")", "", R"( t="e")", R"( t="d")", R"( s="1")", R"( t="str")"};
    const char *letters = "ABCDEFG";
    std::string sheet = "<row r=\"1\">";
    // The headers are the digits 0 to 6, so the column named 6 is the one with formula text.
    for (int c = 0; c < 7; ++c)
        sheet +=
            cellXml(std::string(1, letters[c]) + "1", R"( t="inlineStr")", "<is><t>" + std::to_string(c) + "</t></is>");
    sheet += "</row>";
    const char *values[] = {"<v/>", "<v></v>", "<v> </v>", "<v>\n\t</v>"};
    for (int r = 0; r < 4; ++r) {
        std::string row = std::to_string(r + 2);
        // The x in column H keeps the row in the table: a row of nothing but empty cells would be
        // dropped, and the count of four would not hold.
        sheet += "<row r=\"" + row + "\">" + cellXml("H" + row, R"( t="inlineStr")", "<is><t>x</t></is>");
        for (int c = 0; c < 7; ++c)
            sheet += cellXml(std::string(1, letters[c]) + row, types[c], values[r]);
        sheet += "</row>";
    }
    Parts parts{sheet, "<si><t>s</t></si>", R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs>)"};
    SheetTable table = readParts(parts);
    ASSERT_EQ(table.rowCount(), 4u);
    // Stops before column 6, whose blank texts are not all empty and are checked one by one below.
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t column = 0; column < 6; ++column)
            EXPECT_TRUE(table.rows()[row][column].isEmpty()) << values[row] << " in column " << column;
    }
    // A formula's text result is its text, blanks and all; only an empty one is an empty cell.
    EXPECT_TRUE(table.cell("6", 0).isEmpty());
    EXPECT_TRUE(table.cell("6", 1).isEmpty());
    EXPECT_EQ(table.cell("6", 2), text(" "));
}

TEST(XlsxReaderTest, ElapsedTimesStayNumbersAndTimesOfDayMatchTheirSerials) {
    // Styles: 1 [h]:mm:ss, 2 [mm]:ss, 3 [ss], 4 built-in 46 ([h]:mm:ss), 5 a time of day, 6 built-in 45 (mm:ss).
    const std::string styles =
        R"(<numFmts><numFmt numFmtId="164" formatCode="[h]:mm:ss"/><numFmt numFmtId="165" formatCode="[mm]:ss"/>)"
        R"(<numFmt numFmtId="166" formatCode="[SS].000"/><numFmt numFmtId="167" formatCode="hh:mm:ss"/></numFmts>)"
        R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="166"/>)"
        R"(<xf numFmtId="46"/><xf numFmtId="167"/><xf numFmtId="45"/></cellXfs>)";
    std::string header = "<row r=\"1\">";
    for (const char *name : {"A", "B", "C", "D", "E", "F", "G"})
        header += cellXml(std::string(name) + "1", R"( t="inlineStr")", std::string("<is><t>") + name + "</t></is>");
    header += "</row>";
    // 9.632060185185185 days are 832210 seconds, or 231:10:10, more than a time of day can show,
    // so the value stays a number. E2 is 36610 seconds, the same 10:10:10 that F2 writes out in
    // ISO form.
    const std::string row =
        "<row r=\"2\">" + cellXml("A2", R"( s="1")", "<v>9.632060185185185</v>") +
        cellXml("B2", R"( s="2")", "<v>0.5</v>") + cellXml("C2", R"( s="3")", "<v>0.25</v>") +
        cellXml("D2", R"( s="4")", "<v>1.5</v>") + cellXml("E2", R"( s="5")", "<v>0.42372685185185184</v>") +
        cellXml("F2", R"( t="d")", "<v>10:10:10</v>") + cellXml("G2", R"( s="6")", "<v>0.25</v>") + "</row>";
    // An elapsed time does not depend on the date system, whereas a time of day sits on day zero
    // of it: 31 December 1899 or 1 January 1904.
    for (bool date1904 : {false, true}) {
        SCOPED_TRACE(date1904 ? "1904 date system" : "1900 date system");
        SheetTable table = readParts({header + row, "", styles, date1904});
        expectTable(table, {"A", "B", "C", "D", "E", "F", "G"},
                    {{number(9.632060185185185), number(0.5), number(0.25), number(1.5),
                      date1904 ? when(1904, 1, 1, 10, 10, 10) : when(1899, 12, 31, 10, 10, 10),
                      date1904 ? when(1904, 1, 1, 10, 10, 10) : when(1899, 12, 31, 10, 10, 10),
                      date1904 ? when(1904, 1, 1, 6) : when(1899, 12, 31, 6)}});
        EXPECT_EQ(table.cell("A", 0).cellText(), "9.632060185185185");
    }
}

TEST(XlsxReaderTest, KeepsTheSheetRowOfEveryTableRow) {
    // The header sits on sheet row 2; row 4 holds only empty values and row 6 nothing; rows 8 and 9 have no number.
    const std::string sheet = R"(<row r="2"><c r="A2" t="inlineStr"><is><t>Email</t></is></c></row>)"
                              R"(<row r="3"><c r="A3" t="inlineStr"><is><t>a@x</t></is></c></row>)"
                              R"(<row r="4"><c r="A4" t="s"><v/></c><c r="B4"><v> </v></c></row>)"
                              R"(<row r="5"><c r="A5" t="inlineStr"><is><t>b@x</t></is></c></row>)"
                              R"(<row r="6"/><row r="7"><c t="inlineStr"><is><t>c@x</t></is></c></row>)"
                              R"(<row><c t="inlineStr"><is><t>d@x</t></is></c></row><row><c><v>1</v></c></row>)";
    SheetTable table = readParts({sheet, "", ""});
    ASSERT_EQ(table.rowCount(), 5u);
    // A row without a number takes the one after the row before it, so the two that follow 7 are 8
    // and 9. Rows 4 and 6 are dropped and leave gaps.
    const std::size_t expected[] = {3, 5, 7, 8, 9};
    for (std::size_t row = 0; row < 5; ++row)
        EXPECT_EQ(table.sheetRow(row), expected[row]) << table.cell("Email", row).cellText();
    // Adding the outcome columns and copying the table keep them.
    table.setColumn("Status", std::vector<CellValue>(5, text("Success")));
    const SheetTable copy = table;
    EXPECT_EQ(copy.sheetRow(1), 5u);
    EXPECT_THROW(copy.sheetRow(5), WorkbookError);
}

TEST(XlsxReaderTest, ReadsEntryNamesWrittenWithBackslashes) {
    SheetTable table = readSheet(fixture("backslash_names.xlsx"), "Data");
    EXPECT_EQ(table.columnNames(), readSheet(fixture("handmade.xlsx"), "Data").columnNames());
    EXPECT_EQ(table.rows(), readSheet(fixture("handmade.xlsx"), "Data").rows());
}

TEST(XlsxReaderTest, KeepsEachSharedStringOnce) {
    // One string of 1 MB shown by 200 cells costs its megabyte once, not 200 times.
    std::string sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Long</t></is></c></row>)";
    // The 200 cells stand on rows 2 to 201 and all refer to string 0; none has a reference, so
    // each falls into column A.
    for (int r = 2; r <= 201; ++r)
        sheet += "<row r=\"" + std::to_string(r) + "\"><c t=\"s\"><v>0</v></c></row>";
    const Parts parts{sheet, "<si><t>" + std::string(1 << 20, 'x') + "</t></si>", ""};
    SheetTable table = readParts(parts);
    ASSERT_EQ(table.rowCount(), 200u);
    EXPECT_EQ(table.cell("Long", 199).text().size(), std::size_t(1) << 20);
    // Equal addresses prove that the first and the last cell share one buffer; equal texts would
    // not.
    EXPECT_EQ(table.cell("Long", 0).text().data(), table.cell("Long", 199).text().data());
}

TEST(XlsxReaderTest, RefusesSheetsPastTheLimitsBeforeBuildingThem) {
    // The widened fixture asks for 2,501 rows of 16,384 cells; the budget stops it long before it is built.
    try {
        readSheet(fixture("widened.xlsx"), "Data");
        FAIL() << "the widened sheet was read";
    } catch (const WorkbookError &error) {
        EXPECT_NE(std::string(error.what()).find("is too large to read: the sheet would need "), std::string::npos)
            << error.what();
    }

    XlsxReadLimits small;
    // 256 << 10 is 262144 bytes. The 100 shared texts of 4096 bytes make 409600 and the inline
    // text 307200, both above it. In the last case two filled cells span 2 rows by 16384 columns,
    // which is 32768 cells, because the table is a full rectangle.
    small.maxTableBytes = 256 << 10;
    std::string texts;
    for (int i = 0; i < 100; ++i)
        texts += "<si><t>" + std::string(4096, 'a' + i % 26) + "</t></si>";
    std::string rows = R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)";
    const std::pair<Parts, std::string> cases[] = {
        {{rows, texts, ""}, "'book.xlsx' is too large to read: its texts would need more than 262144 bytes"},
        {{R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" + std::string(300 << 10, 'y') + "</t></is></c></row>", "",
          ""},
         "'book.xlsx' is too large to read: its texts would need more than 262144 bytes"},
        {{R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="XFD2"><v>1</v></c></row>)", "", ""},
         "'book.xlsx' is too large to read: the sheet would need 32768 cells"},
    };
    for (const auto &[parts, message] : cases)
        EXPECT_EQ(readError(parts, small), message);
}

TEST(XlsxReaderTest, RefusesDeepNestingAndInvalidUtf8NamingThePlace) {
    std::string deep;
    // The elements are never closed, but the depth limit of 256 is reached long before their
    // closing tags are missed.
    for (int i = 0; i < 100000; ++i)
        deep += "<x>";
    const std::string header = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row>)";
    // Puts the bytes after valid text in B3, so the message must point at that cell and not at the
    // row or part alone.
    auto inlineCell = [](const std::string &bytes) {
        return R"(<row r="3"><c r="B3" t="inlineStr"><is><t>ok )" + bytes + "</t></is></c></row>";
    };
    const std::string sheetPart = "Malformed XML in part 'xl/worksheets/sheet1.xml', ";
    // The bad sequences are, in turn: a lead byte without its continuation, an overlong slash, the
    // surrogate U+D800, a value past U+10FFFF, a byte that UTF-8 does not use and a sequence cut
    // short. That last one stands in an attribute of the cell's own tag, and the message names the
    // row instead of the cell. Shared strings count from zero, so string 1 is the second.
    const std::pair<Parts, std::string> cases[] = {
        {{header + deep, "", ""},
         "Malformed XML in part 'xl/worksheets/sheet1.xml': elements nested deeper than 256 levels"},
        {{header + inlineCell("\xC3\x28"), "", ""}, sheetPart + "cell B3: invalid UTF-8"},
        {{header + inlineCell("\xC0\xAF"), "", ""}, sheetPart + "cell B3: invalid UTF-8"},
        {{header + inlineCell("\xED\xA0\x80"), "", ""}, sheetPart + "cell B3: invalid UTF-8"},
        {{header + inlineCell("\xF4\x90\x80\x80"), "", ""}, sheetPart + "cell B3: invalid UTF-8"},
        {{header + inlineCell("\xFF"), "", ""}, sheetPart + "cell B3: invalid UTF-8"},
        {{header + R"(<row r="4"><c r="C4" t="inlineStr" x=")" + std::string("\xE2\x82") + R"("><v>1</v></c></row>)",
          "", ""},
         sheetPart + "row 4: invalid UTF-8"},
        {{header, "<si><t>fine</t></si><si><t>bad \xE2\x82</t></si>", ""},
         "Malformed XML in part 'xl/sharedStrings.xml', shared string 1: invalid UTF-8"},
    };
    for (const auto &[parts, message] : cases) {
        std::string error = readError(parts);
        EXPECT_EQ(error.substr(0, message.size()), message) << error;
    }
}

TEST(XlsxReaderTest, CapsTheListsThatSmallPackagesCouldMakeEndless) {
    // Each list is read at its cap and refused one entry past it, with a message that names the part; the
    // packages stay small however long the list.
    const std::string header = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row>)";
    // The first entry is the sheet that gets read. The others point at rId9, for which there is no
    // relationship, so the read at the cap works only if they are not followed.
    auto sheets = [](std::size_t count) {
        return R"(<sheet name="Data" sheetId="1" r:id="rId1"/>)" +
               repeated(R"(<sheet name="x" r:id="rId9"/>)", count - 1);
    };
    auto cellFormats = [](std::size_t count) {
        return "<cellXfs>" + repeated(R"(<xf numFmtId="0"/>)", count) + "</cellXfs>";
    };
    auto numberFormats = [](std::size_t count) {
        std::string formats = "<numFmts>";
        for (std::size_t i = 0; i < count; ++i)
            formats += R"(<numFmt numFmtId=")" + std::to_string(164 + i) + R"(" formatCode="0"/>)";
        return formats + "</numFmts>";
    };
    // The reference r counts as an attribute too, so count - 1 are added to it.
    auto attributes = [&](std::size_t count) {
        std::string cell = R"(<row r="2"><c r="A2")";
        for (std::size_t i = 0; i < count - 1; ++i)
            cell += " a" + std::to_string(i) + R"(="")";
        return header + cell + "><v>1</v></c></row>";
    };
    struct Case {
        Parts atCap;
        Parts pastCap;
        std::string message;
    };
    const std::string book = "'book.xlsx' is not a readable xlsx workbook: ";
    const Case cases[] = {
        {{header, "", "", false, sheets(10000)},
         {header, "", "", false, sheets(10001)},
         book + "part 'xl/workbook.xml' lists more than 10000 sheets"},
        {{header, "", cellFormats(64000)},
         {header, "", cellFormats(64001)},
         book + "part 'xl/styles.xml' lists more than 64000 cell formats"},
        {{header, "", numberFormats(64000)},
         {header, "", numberFormats(64001)},
         book + "part 'xl/styles.xml' lists more than 64000 number formats"},
        {{attributes(1000), "", ""},
         {attributes(1001), "", ""},
         "Malformed XML in part 'xl/worksheets/sheet1.xml', row 2: element 'c' has more than 1000 attributes"},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.message);
        // Even past the cap the package stays under 262144 bytes, because the repeated entries
        // deflate well; a limit on the file size alone would not catch such a list.
        EXPECT_LT(buildPackage(entry.pastCap).size(), 256u << 10);
        EXPECT_NO_THROW(readParts(entry.atCap));
        EXPECT_EQ(readError(entry.pastCap), entry.message);
    }
    // The relationships part too (the sheet's relationship comes first, so only the cap stops the read).
    Parts relationships{header, "", ""};
    std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    rels += R"(<Relationship Id="rId1" Type="worksheet" Target="worksheets/sheet1.xml"/>)";
    // With the worksheet relationship written first, these 100000 make 100001, one more than the
    // cap.
    for (std::size_t i = 0; i < 100000; ++i)
        rels += R"(<Relationship Id="x)" + std::to_string(i) + R"(" Type="t" Target="t"/>)";
    relationships.extraFiles = {{"xl/_rels/workbook.xml.rels", rels + "</Relationships>"}};
    EXPECT_EQ(readError(relationships),
              book + "part 'xl/_rels/workbook.xml.rels' lists more than 100000 relationships");
}

TEST(XlsxReaderTest, RenamesRepeatedColumnNames) {
    auto header = [](const std::vector<std::string> &names) {
        std::string row = R"(<row r="1">)";
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A blank name writes no cell at all, so the cells after it need explicit references
            // to keep their columns.
            if (!names[i].empty())
                row += "<c r=\"" + columnLetters(i) + "1\" t=\"inlineStr\"><is><t>" + names[i] + "</t></is></c>";
        }
        return row + "</row>";
    };
    // In the second row Name.1 belongs to the sheet, so the repeated Name becomes Name.2, the
    // second Name.1 becomes Name.1.1 and the last Name goes on with Name.3. In the third, a
    // renaming has taken A.2 before the sheet's own A.2 comes, which then turns into A.2.1. The
    // fourth has a real heading equal to the default name of the blank column beside it.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"Name", "Name", "Name"}, {"Name", "Name.1", "Name.2"}},
        // A suffix already taken, by a name of the sheet or by an earlier renaming, is passed over.
        {{"Name", "Name.1", "Name", "Name.1", "Name"}, {"Name", "Name.1", "Name.2", "Name.1.1", "Name.3"}},
        {{"A.1", "A", "A", "A.2", "A"}, {"A.1", "A", "A.2", "A.2.1", "A.3"}},
        {{"Unnamed: 1", "", "X"}, {"Unnamed: 1", "Unnamed: 1.1", "X"}},
    };
    for (const auto &[cells, names] : cases)
        EXPECT_EQ(readParts({header(cells), "", ""}).columnNames(), names);

    // A header row of the widest sheet's cells, all with one name, reads at once (a search per suffix took
    // minutes); every name comes out once.
    std::string wide = R"(<row r="1">)" + repeated(R"(<c t="s"><v>0</v></c>)", 16384) + "</row>";
    SheetTable table = readParts({wide, "<si><t>UserID</t></si>", ""});
    ASSERT_EQ(table.columnNames().size(), 16384u);
    EXPECT_EQ(table.columnNames()[1], "UserID.1");
    EXPECT_EQ(table.columnNames().back(), "UserID.16383");
    std::vector<std::string> sorted = table.columnNames();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

    // Each column name is a copy of its text, so one long shared string in every header cell counts every time.
    XlsxReadLimits small;
    // 64 names of 4096 bytes would fill this budget exactly, so 100 are too many, although the
    // shared string itself is a single text of 4096 bytes.
    small.maxTableBytes = 256 << 10;
    std::string longHeader = R"(<row r="1">)" + repeated(R"(<c t="s"><v>0</v></c>)", 100) + "</row>";
    EXPECT_EQ(readError({longHeader, "<si><t>" + std::string(4096, 'n') + "</t></si>", ""}, small),
              "'book.xlsx' is too large to read: its texts would need more than 262144 bytes");
}

TEST(XlsxReaderTest, ReadsEachCompatibilityBlockOfCellFormatsAsOneFormat) {
    // Cell format 1 is a block of alternatives, so the date format after it is format 2 (s="2").
    auto block = [](const std::string &alternatives) {
        return R"(<mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">)" +
               alternatives + "</mc:AlternateContent>";
    };
    const std::string sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Block</t></is></c>)"
                              R"(<c r="B1" t="inlineStr"><is><t>Date</t></is></c></row>)"
                              R"(<row r="2"><c r="A2" s="1"><v>45000</v></c><c r="B2" s="2"><v>45000</v></c></row>)";
    // Both cells hold 45000, which is this day under a date format and a bare number otherwise, so
    // the kind of the cell read shows which format was applied.
    const CellValue date = when(2023, 3, 15);
    const std::pair<std::string, CellValue> cases[] = {
        // The fallback is taken, whatever the choices offer.
        {block(R"(<mc:Choice Requires="hs"><x:xf numFmtId="14"/></mc:Choice>)"
               R"(<mc:Fallback><x:xf numFmtId="0"/></mc:Fallback>)"),
         number(45000)},
        {block(
             R"(<mc:Choice Requires="hs"><xf numFmtId="0"/></mc:Choice><mc:Fallback><xf numFmtId="14"/></mc:Fallback>)"),
         date},
        // Without a fallback, the first choice.
        {block(
             R"(<mc:Choice Requires="a"><xf numFmtId="14"/></mc:Choice><mc:Choice Requires="b"><xf numFmtId="0"/></mc:Choice>)"),
         date},
    };
    for (const auto &[alternatives, first] : cases) {
        SCOPED_TRACE(alternatives);
        // Column B tells whether the block counts once. Were its alternatives numbered one by one,
        // the formats of the first case would run plain, date, plain, date, and s="2" would hit a
        // plain one; were the block passed over, there would be no format 2 at all.
        const std::string styles = R"(<cellXfs xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                                   R"(<xf numFmtId="0"/>)" +
                                   alternatives + R"(<xf numFmtId="14"/></cellXfs>)";
        expectTable(readParts({sheet, "", styles}), {"Block", "Date"}, {{first, date}});
    }
}

TEST(XlsxReaderTest, RefusesAPackageWithTwoPartsOfOneName) {
    // Readers differ on which of the two they take, so neither is read. Names compare as the package format
    // does: without regard to ASCII case, and with "\\" for "/" as some tools write it.
    const std::string header = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row>)";
    const std::string other = R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>Other</t></is></c>)"
                              R"(</row></sheetData></worksheet>)";
    const std::string book = "'book.xlsx' is not a valid xlsx workbook: part ";
    Parts parts{header, "", ""};
    parts.extraFiles = {{"xl/worksheets/Sheet1.xml", other}};
    EXPECT_EQ(readError(parts),
              book + "'xl/worksheets/Sheet1.xml' is in it twice (also as 'xl/worksheets/sheet1.xml')");
    parts.extraFiles = {{"XL\\styles.xml", "<styleSheet/>"}};
    EXPECT_EQ(readError(parts), book + "'XL\\styles.xml' is in it twice (also as 'xl/styles.xml')");

    // Two entries of exactly one name, which libzip will not write: the second is written under another name of
    // the same length, and the name is changed in the bytes.
    parts.extraFiles = {{"xl/worksheets/sheetX.xml", other}};
    std::string bytes = buildPackage(parts);
    // A zip holds each entry name twice, before the data and in the directory, and both have to
    // change. Offset 5 is the X of sheetX.xml. The length stays the same, so the offsets within
    // the archive still hold, and the checksum covers the data alone.
    for (std::size_t at = bytes.find("sheetX.xml"); at != std::string::npos; at = bytes.find("sheetX.xml", at))
        bytes[at + 5] = '1';
    try {
        readSheetFromMemory(bytes.data(), bytes.size(), "Data", "book.xlsx");
        FAIL() << "a package with two sheet1.xml was read";
    } catch (const WorkbookError &error) {
        EXPECT_STREQ(error.what(), (book + "'xl/worksheets/sheet1.xml' is in it twice").c_str());
    }
    // One name each, however written, reads.
    parts.extraFiles = {{"xl/worksheets/sheet2.xml", other}};
    EXPECT_EQ(readParts(parts).columnNames(), std::vector<std::string>{"Name"});
}

TEST(XlsxReaderTest, ReadsTagsThatRunAcrossTheScannersChunks) {
    // Many rows put tag ends at every offset of the 64 KiB chunks the scanner reads; one tag is longer than a
    // chunk. Attributes with references and prefixes, self-closing tags and spaces before '>' all come out the same.
    std::string sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row>)";
    for (int r = 2; r <= 20001; ++r) {
        std::string row = std::to_string(r);
        sheet += "<row r=\"" + row + "\" x:note=\"a &amp; b &#x3C; c\" ><c r=\"A" + row + "\" t='inlineStr' ><is><t>v" +
                 row + "</t></is></c><c r=\"B" + row + "\"/></row >";
        // 200000 bytes in a single tag outrun three chunks of 65536, so the tag cannot fit into
        // one however it falls. It stands between two rows and must disturb neither their content
        // nor their numbers.
        if (r == 10000)
            sheet += "<extLst note=\"" + std::string(200000, 'z') + "\"/>";
    }
    SheetTable table = readParts({sheet, "", ""});
    ASSERT_EQ(table.rowCount(), 20000u);
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        // The first table row is sheet row 2, so position 0 must hold v2; a lost or doubled row
        // would shift all that follow.
        ASSERT_EQ(table.cell("Name", row), text(("v" + std::to_string(row + 2)).c_str()));
        ASSERT_EQ(table.sheetRow(row), row + 2);
    }
}

} // namespace

TEST(XlsxReaderTest, ReadsElementsWhoseNamesRepeatOrChangeFromRowToRow) {
    // The scanner takes a tag that repeats the name its level held last without parsing it again; names that
    // change, grow, shrink, take a prefix or attributes, or close at once must still read as they are written.
    const std::string header = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row>)";
    // Neighbouring entries switch between t, r, x:t and tt, since what the scanner remembers comes
    // from the row before. A prefixed x:t is text like t, tt is not, and the two runs c and d
    // join.
    const std::pair<std::string, CellValue> cells[] = {
        {"<is><t>a</t></is>", text("a")},
        {"<is><t>b</t></is>", text("b")},
        {"<is><r><t>c</t></r><r><t>d</t></r></is>", text("cd")},
        {"<is><t>e</t></is>", text("e")},
        {"<is><x:t>f</x:t></is>", text("f")},
        {"<is><t xml:space=\"preserve\"> g </t></is>", text(" g ")},
        {"<is><t>h</t><tt>not text</tt></is>", text("h")},
        {"<is><t/></is>", none},
        {"<is><tt>i</tt><t>j</t></is>", text("j")},
        {"<is ><t >k</t ></is >", text("k")},
        {"<is><t>l</t></is>", text("l")},
    };
    std::string sheet = header;
    std::vector<SheetTable::Row> rows;
    for (const auto &[xml, value] : cells) {
        const std::string row = std::to_string(rows.size() + 2);
        // The 1 in column B keeps the row whose t element is empty; without it that row would be
        // dropped.
        sheet += "<row r=\"" + row + "\">" + cellXml("A" + row, " t=\"inlineStr\"", xml) +
                 cellXml("B" + row, "", "<v>1</v>") + "</row>";
        rows.push_back({value, number(1)});
    }
    expectTable(readParts({sheet, "", ""}), {"Name", "Unnamed: 1"}, rows);

    const std::string sheetPart = "Malformed XML in part 'xl/worksheets/sheet1.xml', ";
    // The closing tag is wrong in each of the first four: is while t is open, the same again after
    // t was closed properly a row before, tt for t, and t for tt, where one name is the start of
    // the other. The last case closes the root and opens another, and is reported without a cell.
    const std::pair<std::string, std::string> faults[] = {
        {"<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>a</is></c></row>",
         sheetPart + "cell A2: a closing tag 'is' that matches no open element"},
        {"<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>a</t></is></c></row><row r=\"3\"><c r=\"A3\" "
         "t=\"inlineStr\"><is><t>b</t><t>c</is></c></row>",
         sheetPart + "cell A3: a closing tag 'is' that matches no open element"},
        {"<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>a</tt></is></c></row>",
         sheetPart + "cell A2: a closing tag 'tt' that matches no open element"},
        {"<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><tt>a</t></is></c></row>",
         sheetPart + "cell A2: a closing tag 't' that matches no open element"},
        {"</sheetData></worksheet><worksheet><sheetData>",
         "Malformed XML in part 'xl/worksheets/sheet1.xml': more than one root element"},
    };
    for (const auto &[xml, message] : faults) {
        std::string error = readError({header + xml, "", ""});
        EXPECT_EQ(error.substr(0, message.size()), message) << error;
    }
}

TEST(XlsxReaderTest, NormalisesLineEndsDecodesReferencesAndChecksUtf8InTextsOfEveryLength) {
    // Texts are looked at eight bytes at a time, the last few bytes apart: what needs a closer look must be found
    // wherever it stands.
    const std::pair<std::string, std::string> texts[] = {
        {"a\r\nb", "a\nb"},
        {"a\rb", "a\nb"},
        {"line one\r\nline two\rthree", "line one\nline two\nthree"},
        {"abcdefghi\r", "abcdefghi\n"},
        {"x&amp;y", "x&y"},
        {"fish &amp; chips &lt;3", "fish & chips <3"},
        {"abcdefghi&amp;", "abcdefghi&"},
        {"12345678", "12345678"},
        {"abcdefgh\xC3\xA9", "abcdefgh\xC3\xA9"},
        {"\xC3\xA9", "\xC3\xA9"},
    };
    std::string sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row>)";
    std::vector<SheetTable::Row> rows;
    // 12345678 fills one step of eight exactly, while abcdefghi leaves the carriage return or
    // reference after it to the bytes past the first step. XML turns both a CR LF pair and a lone
    // CR into one line feed.
    for (const auto &[xml, value] : texts) {
        const std::string row = std::to_string(rows.size() + 2);
        sheet += "<row r=\"" + row + "\">" + cellXml("A" + row, " t=\"inlineStr\"", "<is><t>" + xml + "</t></is>") +
                 "</row>";
        rows.push_back({text(value.c_str())});
    }
    expectTable(readParts({sheet, "", ""}), {"Name"}, rows);

    const std::string header = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row>)";
    // Each has its fault at the very end: a stray byte past the first eight, a lead byte with
    // nothing after it, and that lead byte alone in a text shorter than one step.
    for (const std::string &bad : {std::string("abcdefghij\xFF"), std::string("abcdefgh\xC3"), std::string("\xC3")}) {
        std::string error = readError(
            {header + "<row r=\"2\">" + cellXml("A2", " t=\"inlineStr\"", "<is><t>" + bad + "</t></is>") + "</row>", "",
             ""});
        EXPECT_EQ(error, "Malformed XML in part 'xl/worksheets/sheet1.xml', cell A2: invalid UTF-8") << error;
    }
}

TEST(XlsxReaderTest, CellsRowsAndTablesTakenFromAReadTableOutliveIt) {
    // Enough rows for the table's memory to pass from small blocks to mapped ones; texts of every length around the
    // ones a cell holds itself, escapes, and empty strings after long ones.
    const std::size_t rowCount = 30000;
    // Makes the text from the sheet row alone, so that it can be worked out again later without
    // being kept. Lengths run from 0 to 40, and each seventh row is empty: row 40 gives 40 times
    // the letter o, whereas row 48, with 48 % 7 = 6, gives nothing instead of seven letters.
    auto textOf = [](std::size_t row) { return row % 7 == 6 ? std::string() : std::string(row % 41, 'a' + row % 26); };
    std::string sheet = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Text</t></is></c>)"
                        R"(<c r="B1" t="inlineStr"><is><t>Escaped</t></is></c></row>)";
    for (std::size_t row = 2; row <= rowCount + 1; ++row) {
        const std::string n = std::to_string(row);
        const std::string text = textOf(row);
        // For an empty text the t element is left out altogether, so the Text cell is empty; the
        // Escaped cell, which is at least xA, keeps the row.
        sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is>" +
                 (text.empty() ? "" : "<t>" + text + "</t>") + "</is></c><c r=\"B" + n +
                 "\" t=\"inlineStr\"><is><t>x_x0041_" + text + "</t></is></c></row>";
    }
    std::vector<CellValue> kept;
    SheetTable::Row keptRow;
    // Begins as a table of 5000 long texts, so that the later move into it has a good deal of
    // memory to let go.
    SheetTable moved = readParts(
        {R"(<row r="1"><c r="A1" t="inlineStr"><is><t>Before</t></is></c></row>)" +
             repeated(R"(<row><c t="inlineStr"><is><t>a text longer than a cell holds</t></is></c></row>)", 5000),
         "", ""});
    SheetTable copied;
    {
        SheetTable table = readParts({sheet, "", ""});
        ASSERT_EQ(table.rowCount(), rowCount);
        for (std::size_t i = 0; i < rowCount; ++i) {
            const CellValue &text = table.cell("Text", i);
            // An empty cell is of kind Empty, not Text, so it is compared as an empty view instead
            // of through text().
            ASSERT_EQ(text.isEmpty() ? std::string_view() : text.text(), textOf(i + 2)) << "row " << i;
            ASSERT_EQ(table.cell("Escaped", i).text(), "xA" + textOf(i + 2)) << "row " << i;
        }
        // Position 38 is sheet row 40, with 40 times the letter o; the last row is 30001, and
        // 30001 % 7 = 6, so its Escaped text is just xA.
        kept = {table.cell("Text", 38), table.cell("Escaped", rowCount - 1)};
        keptRow = table.rows()[40];
        // The copy is made while the table is whole; the move then takes over the original's rows,
        // and what moved held before goes.
        copied = table;
        moved = std::move(table);
    }
    EXPECT_EQ(kept[0].text(), std::string(40, 'a' + 14));
    EXPECT_EQ(kept[1].text(), "xA" + textOf(rowCount + 1));
    EXPECT_EQ(keptRow[0].text(), std::string(1, 'a' + 16));
    EXPECT_EQ(copied.rows(), moved.rows());
    // Copying over moved lets go of the rows taken from the table read above, and clearing copied
    // leaves moved as the last table with them, so its texts cannot lean on either.
    moved = copied;
    copied = SheetTable();
    EXPECT_EQ(moved.cell("Escaped", rowCount - 1).text(), "xA" + textOf(rowCount + 1));
}

namespace {

// The marker a cell gets when its formula has no saved result: not equal to an empty cell,
// although its cellText is nan as well.
CellValue unsaved() {
    return CellValue::unsavedFormula();
}

} // namespace

// openpyxl (and other generators) write a formula with an empty value that only a spreadsheet program computes: such
// a cell is marked, never read as empty, so that the batch's check can refuse it; a row holding one stays a row.
TEST(XlsxReaderTest, FormulasWithoutASavedValueAreMarkedNotEmpty) {
    const SheetTable create = readSheet(fixture("openpyxl_formulas.xlsx"), "CreateUser");
    ASSERT_EQ(create.rowCount(), 3u);
    EXPECT_EQ(create.cell("Email", 1), unsaved());
    EXPECT_EQ(create.cell("Roles", 2), unsaved());
    EXPECT_EQ(create.cell("Notes", 2), unsaved());
    EXPECT_TRUE(create.cell("Notes", 0).isEmpty());
    EXPECT_EQ(create.cell("Email", 1).cellText(), "nan");
    const SheetTable remove = readSheet(fixture("openpyxl_formulas.xlsx"), "DeleteUser");
    // The middle row holds nothing but the marked formula and is still a row; dropping it would
    // hide it from the batch's check.
    expectTable(remove, {"UserID"}, {{text("ann@example.com")}, {unsaved()}, {text("cy@example.com")}});

    // A saved result is read as any value, an empty text result included; no value at all, or an empty one of
    // another type, is no saved result.
    const std::string header = "<row r=\"1\">" + cellXml("A1", R"( t="inlineStr")", "<is><t>A</t></is>") +
                               cellXml("B1", R"( t="inlineStr")", "<is><t>B</t></is>") + "</row>";
    // The str cells draw the line: with an empty v the result is a saved empty text, with no v
    // there is none. A number or Boolean whose v is empty or blank has no saved result either. A
    // shared formula that carries only its index, with no text of its own, counts as a formula
    // too.
    const std::pair<std::string, CellValue> cells[] = {
        {cellXml("A2", "", "<f>1+1</f><v>2</v>"), number(2)},
        {cellXml("A2", R"( t="str")", "<f>\"\"</f><v></v>"), none},
        {cellXml("A2", R"( t="str")", "<f>B1</f><v>B</v>"), text("B")},
        {cellXml("A2", R"( t="b")", "<f>TRUE()</f><v>1</v>"), boolean(true)},
        {cellXml("A2", "", "<f>1+1</f>"), unsaved()},
        {cellXml("A2", "", "<f>1+1</f><v/>"), unsaved()},
        {cellXml("A2", R"( t="str")", "<f>B1</f>"), unsaved()},
        {cellXml("A2", R"( t="b")", "<f>TRUE()</f><v> </v>"), unsaved()},
        {cellXml("A2", R"( t="e")", R"(<f t="shared" si="0"/>)"), unsaved()},
    };
    for (const auto &[cell, expected] : cells) {
        SCOPED_TRACE(cell);
        // The x in B2 keeps the row, so that the count is 1 even where A2 comes out empty.
        const SheetTable table = readParts(
            {header + "<row r=\"2\">" + cell + cellXml("B2", R"( t="inlineStr")", "<is><t>x</t></is>") + "</row>", "",
             ""});
        ASSERT_EQ(table.rowCount(), 1u);
        EXPECT_EQ(table.cell("A", 0), expected) << static_cast<int>(table.cell("A", 0).kind());
    }
    // Without a name a column cannot be checked: the read itself refuses it.
    EXPECT_EQ(readError({"<row r=\"3\">" + cellXml("A3", "", "<f>\"Email\"</f><v></v>") + "</row>", "", ""}),
              "Sheet 'Data', cell A3 (a column name): a formula without a saved value: open the workbook in a "
              "spreadsheet program and save it");
}

// A number beyond a double is well formed but cannot be held: "out of range", naming the cell, not "malformed". One
// closer to zero than any double reads as zero, as spreadsheet programs take it.
TEST(XlsxReaderTest, NumbersBeyondADoubleAreOutOfRange) {
    // The first two are the largest doubles of either sign, the second with blanks around it to be
    // trimmed. The two with exponent -400 fall below the smallest double and become zero, keeping
    // their sign.
    const std::pair<std::string, double> read[] = {
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {" -1.7976931348623157E+308\n", -1.7976931348623157e308},
        {"1e-400", 0.0},
        {"-0.000001e-400", -0.0},
        {"4.9e-324", 4.9e-324},
        {"0.30000000000000004", 0.30000000000000004},
    };
    for (const auto &[value, expected] : read) {
        SCOPED_TRACE(value);
        const SheetTable table = readParts({"<row r=\"1\"><c t=\"inlineStr\"><is><t>N</t></is></c></row><row r=\"2\">" +
                                                cellXml("A2", "", "<v>" + value + "</v>") + "</row>",
                                            "", ""});
        EXPECT_EQ(table.cell("N", 0).number(), expected);
        // 0.0 == -0.0 is true, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(table.cell("N", 0).number()), std::signbit(expected));
    }
    // 1.797693134862316E+308 is just beyond the largest double, and +2e99999999999999999999 has an
    // exponent too long even for a 64-bit integer. 1e400x is malformed rather than out of range: a
    // stray letter at the end counts before the size does.
    const std::pair<std::string, std::string> refused[] = {
        {"1.797693134862316E+308", "Sheet 'Data', cell B7: the number 1.797693134862316E+308 is out of range"},
        {"-1e400", "Sheet 'Data', cell B7: the number -1e400 is out of range"},
        {"+2e99999999999999999999", "Sheet 'Data', cell B7: the number +2e99999999999999999999 is out of range"},
        {"1e", "Malformed XML in part 'xl/worksheets/sheet1.xml', cell B7: a malformed number"},
        {"--1", "Malformed XML in part 'xl/worksheets/sheet1.xml', cell B7: a malformed number"},
        {"1e400x", "Malformed XML in part 'xl/worksheets/sheet1.xml', cell B7: a malformed number"},
    };
    for (const auto &[value, message] : refused) {
        SCOPED_TRACE(value);
        const std::string error =
            readError({"<row r=\"1\"><c t=\"inlineStr\"><is><t>N</t></is></c></row><row r=\"7\">" +
                           cellXml("B7", "", "<v>" + value + "</v>") + "</row>",
                       "", ""});
        EXPECT_EQ(error.substr(0, message.size()), message) << error;
    }
}

#ifndef _WIN32 // Windows has no FIFOs
// A FIFO would block the read until a writer comes, for ever; a device would never end. Both are refused before
// anything is read, by what the opened file is.
TEST(XlsxReaderTest, RefusesInputThatIsNoRegularFile) {
    TempWorkDir dir;
    // Made under a plain name in the working directory, where the read below looks for it. Nobody
    // writes to it, so a read that opened it in the usual blocking way would hang the test rather
    // than fail it.
    ASSERT_EQ(mkfifo("book.xlsx", 0600), 0);
    std::filesystem::create_symlink(fixture("openpyxl_kinds.xlsx"), "linked.xlsx");
    const std::pair<std::string, std::string> cases[] = {
        {"book.xlsx", "'book.xlsx' is a pipe (FIFO), not an xlsx workbook file; nothing was read from it"},
        {"/dev/null", "'/dev/null' is a character device, not an xlsx workbook file; nothing was read from it"},
    };
    for (const auto &[path, message] : cases) {
        try {
            readSheet(path, "CreateUser");
            ADD_FAILURE() << path << " was read";
        } catch (const WorkbookError &error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    // A link to a workbook is read as the workbook.
    EXPECT_EQ(readSheet("linked.xlsx", "CreateUser").rowCount(), 3u);
}
#endif
