// Tests of the xlsx reader on workbooks written by openpyxl, LibreOffice Calc and by hand, and on damaged ones.
#include "workbook/xlsxreader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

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
CellValue when(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    return CellValue::fromDateTime({year, month, day, hour, minute, second});
}
const CellValue none;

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
    expectTable(readSheet(fixture("openpyxl_kinds.xlsx"), "createuser"), {"Other"}, {{text("lower-case sheet")}});
    try {
        readSheet(fixture("openpyxl_kinds.xlsx"), "CREATEUSER");
        FAIL() << "a sheet differing in case was read";
    } catch (const WorkbookError &error) {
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
    expectTable(readSheet(fixture("libreoffice.xlsx"), "CreateUser"),
                {"Email", "Count", "Enabled", "Joined", "Error", "Joined text", "Rich"},
                {
                    {text("dana@example.com"), number(42), boolean(true), when(2021, 6, 15, 8, 30), text("#N/A"),
                     text("abcd"), text("Bold and plain")},
                    {text("eve@example.com"), number(3.75), boolean(false), none, text("#DIV/0!"), none, text("False")},
                });
}

TEST(XlsxReaderTest, HonoursThe1904DateSystem) {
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
    const std::pair<std::string, std::string> cases[] = {
        {"missing.xlsx", "not found"},
        {"not_a_zip.xlsx", "is not an xlsx workbook (it is not a zip archive)"},
        {"not_xlsx.xlsx", "holds no workbook part"},
        {"malformed_xml.xlsx", "Malformed XML in part 'xl/worksheets/sheet1.xml'"},
        {"shared_index_out_of_range.xlsx", "cell A1: shared-string index 7 is out of range (4 strings)"},
        {"huge_row.xlsx", "row number 99999999 is out of range"},
        {"huge_column.xlsx", "out-of-range cell reference 'XFE1'"},
        {"doctype.xlsx", "document type declarations are not accepted"},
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
    expectTable(readSheet(fixture("padded.xlsx"), "Data"), {"Name"}, {});
}

TEST(XlsxReaderTest, ReadsFromMemoryAsFromAFile) {
    std::ifstream file(fixture("libreoffice.xlsx"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SheetTable table = readSheetFromMemory(bytes.data(), bytes.size(), "CreateUser");
    EXPECT_EQ(table.rows(), readSheet(fixture("libreoffice.xlsx"), "CreateUser").rows());
    EXPECT_THROW(readSheetFromMemory(bytes.data(), bytes.size() / 2, "CreateUser"), WorkbookError);
}

} // namespace
