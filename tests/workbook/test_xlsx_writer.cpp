// Tests of the xlsx writer: round trips through the reader, openpyxl as a peer, replacing files, failures.
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;

namespace {

// A fresh temporary folder as the working directory for one test; the workbook tests need no Qt.
class ScopedWorkDir {
public:
    ScopedWorkDir() : m_previous(fs::current_path()) {
        std::string pattern = (fs::temp_directory_path() / "workbook-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a temporary folder");
        m_path = pattern;
        fs::current_path(m_path);
    }
    ~ScopedWorkDir() {
        fs::current_path(m_previous);
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    ScopedWorkDir(const ScopedWorkDir &) = delete;
    ScopedWorkDir &operator=(const ScopedWorkDir &) = delete;
    fs::path path() const { return m_path; }
    fs::path file(const std::string &name) const { return m_path / name; }

private:
    fs::path m_previous;
    fs::path m_path;
};

fs::path copyFixture(const std::string &name, const fs::path &folder) {
    fs::path target = folder / fs::path(name).filename();
    fs::copy_file(std::string(TESSARON_TEST_DATA) + "/" + name, target);
    return target;
}

std::string fixture(const std::string &name) {
    return std::string(TESSARON_TEST_DATA) + "/workbook/" + name;
}

std::vector<std::string> filesIn(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string fileBytes(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string errorOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const WorkbookError &error) {
        return error.what();
    }
    return "(no error)";
}

// A table with every kind and the awkward texts: formula-like, control characters, escape-like, non-ASCII.
SheetTable awkwardTable() {
    return SheetTable(
        {"Email", "Roles", "Enabled", "Count", "Joined", "Note"},
        {
            {CellValue::fromText("ann@example.com"),
             CellValue::fromList({CellValue::fromText("Admin"), CellValue::fromText("User")}),
             CellValue::fromBoolean(true), CellValue::fromNumber(5), CellValue::fromDateTime({2023, 3, 5, 14, 7, 9}),
             CellValue::fromText("=HYPERLINK(\"http://x\")")},
            {CellValue::fromText("b\xC3\xB8"
                                 "b@example.com"),
             CellValue(), CellValue::fromBoolean(false), CellValue::fromNumber(0.1),
             CellValue::fromDateTime({1900, 1, 1, 0, 0, 0}), CellValue::fromText("bell\x07 cr\r lf\n _x0041_ <&>")},
            {CellValue::fromText("carl@example.com"), CellValue::fromText(""), CellValue(),
             CellValue::fromNumber(-1e20), CellValue(), CellValue::fromText("@not a formula either")},
        },
        "CreateUser");
}

TEST(XlsxWriterTest, RoundTripsFixturesThroughTheReader) {
    ScopedWorkDir dir;
    const std::pair<const char *, const char *> sheets[] = {
        {"openpyxl_kinds.xlsx", "CreateUser"}, {"openpyxl_kinds.xlsx", "Sparse"}, {"openpyxl_kinds.xlsx", "HeaderOnly"},
        {"libreoffice.xlsx", "CreateUser"},    {"openpyxl_1904.xlsx", "Dates"},   {"handmade.xlsx", "Data"},
    };
    for (const auto &[file, sheet] : sheets) {
        SCOPED_TRACE(std::string(file) + " " + sheet);
        SheetTable original = readSheet(fixture(file), sheet);
        writeSheet(original, "copy.xlsx", sheet);
        SheetTable copy = readSheet("copy.xlsx", sheet);
        EXPECT_EQ(copy.columnNames(), original.columnNames());
        EXPECT_EQ(copy.rows(), original.rows());
    }
}

TEST(XlsxWriterTest, WritesKindsTextsAndListsFaithfully) {
    ScopedWorkDir dir;
    SheetTable table = awkwardTable();
    writeSheet(table, "log.xlsx", "CreateUser");
    SheetTable copy = readSheet("log.xlsx", "CreateUser");
    EXPECT_EQ(copy.columnNames(), table.columnNames());
    ASSERT_EQ(copy.rowCount(), 3u);
    EXPECT_EQ(copy.cell("Roles", 0), CellValue::fromText(R"(["Admin","User"])"));
    // The empty text leaves no cell; everything else keeps its kind and value.
    EXPECT_TRUE(copy.cell("Roles", 2).isEmpty());
    for (std::size_t row = 0; row < 3; ++row) {
        for (const char *column : {"Email", "Enabled", "Count", "Joined", "Note"})
            EXPECT_EQ(copy.cell(column, row), table.cell(column, row)) << column << " " << row;
    }
}

// Runs openpyxl on the file and returns what it prints: the sheet names, then one line per cell with its type and
// value. openpyxl's reader leaves the package's "_xHHHH_" escapes in texts, so its own unescape is applied.
std::string openpyxlView(const fs::path &path) {
    const char *script = R"(
import sys, openpyxl
from openpyxl.utils.escape import unescape
wb = openpyxl.load_workbook(sys.argv[1])
print(wb.sheetnames)
for row in wb.active.iter_rows():
    for cell in row:
        value = unescape(cell.value) if isinstance(cell.value, str) else cell.value
        print(cell.coordinate, type(value).__name__, repr(value))
)";
    std::string command = "/usr/bin/python3 -c '" + std::string(script) + "' '" + path.string() + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[4096];
    while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe.get()))
        output.append(buffer, got);
    return output;
}

TEST(XlsxWriterTest, OpenpyxlReadsTheSameKindsAndValues) {
    ScopedWorkDir dir;
    writeSheet(awkwardTable(), "peer.xlsx", "CreateUser");
    const std::string expected = "['CreateUser']\n"
                                 "A1 str 'Email'\nB1 str 'Roles'\nC1 str 'Enabled'\nD1 str 'Count'\n"
                                 "E1 str 'Joined'\nF1 str 'Note'\n"
                                 "A2 str 'ann@example.com'\nB2 str '[\"Admin\",\"User\"]'\nC2 bool True\nD2 int 5\n"
                                 "E2 datetime datetime.datetime(2023, 3, 5, 14, 7, 9)\n"
                                 "F2 str '=HYPERLINK(\"http://x\")'\n"
                                 "A3 str 'bøb@example.com'\nB3 NoneType None\nC3 bool False\nD3 float 0.1\n"
                                 "E3 datetime datetime.datetime(1900, 1, 1, 0, 0)\n"
                                 "F3 str 'bell\\x07 cr\\r lf\\n _x0041_ <&>'\n"
                                 "A4 str 'carl@example.com'\nB4 NoneType None\nC4 NoneType None\nD4 float -1e+20\n"
                                 "E4 NoneType None\nF4 str '@not a formula either'\n";
    EXPECT_EQ(openpyxlView(dir.file("peer.xlsx")), expected);
}

TEST(XlsxWriterTest, ReplacesAMultiSheetWorkbookWithOneSheet) {
    ScopedWorkDir dir;
    fs::path target = copyFixture("workbook/openpyxl_kinds.xlsx", dir.path());
    writeSheet(awkwardTable(), target.string(), "CreateUser");
    EXPECT_EQ(readSheet(target.string(), "CreateUser").rowCount(), 3u);
    EXPECT_EQ(errorOf([&] { readSheet(target.string(), "Sparse"); }),
              "Sheet 'Sparse' not found in '" + target.string() + "'; its sheets are: 'CreateUser'");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{target.filename().string()});
}

TEST(XlsxWriterTest, WritesSeveralSheetsInOrder) {
    ScopedWorkDir dir;
    const SheetTable first({"A"}, {{CellValue::fromText("one")}});
    const SheetTable second({"B", "C"}, {{CellValue::fromNumber(2), CellValue::fromBoolean(true)},
                                         {CellValue::fromText("x"), CellValue::fromDateTime({2023, 3, 5, 14, 7, 9})}});
    writeSheets({{"First", &first}, {"Second", &second}}, "two.xlsx");
    EXPECT_EQ(readSheet("two.xlsx", "First").cell("A", 0).text(), "one");
    const SheetTable back = readSheet("two.xlsx", "Second");
    EXPECT_EQ(back.columnNames(), second.columnNames());
    EXPECT_EQ(back.rows(), second.rows());
}

TEST(XlsxWriterTest, FailedWritesLeaveNothingBehind) {
    ScopedWorkDir dir;
    EXPECT_EQ(errorOf([] { writeSheet(awkwardTable(), "missing/Create User Log.xlsx", "CreateUser"); }),
              "Cannot write workbook 'missing/Create User Log.xlsx': folder 'missing' does not exist");
    EXPECT_TRUE(filesIn(dir.path()).empty());

    // A failure of libxlsxwriter itself keeps the earlier file as it was.
    fs::path target = copyFixture("workbook/libreoffice.xlsx", dir.path());
    const std::string before = fileBytes(target);
    std::string error = errorOf([&] { writeSheet(awkwardTable(), target.string(), "Bad/Name"); });
    EXPECT_NE(error.find("Cannot write workbook '" + target.string() + "': sheet name 'Bad/Name': "), std::string::npos)
        << error;
    EXPECT_EQ(fileBytes(target), before);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"libreoffice.xlsx"});
}

TEST(XlsxWriterTest, CutsTextsToTheCellLimit) {
    ScopedWorkDir dir;
    const std::string accented = "\xC3\xA9";
    std::string longAccented;
    for (int i = 0; i < 40000; ++i)
        longAccented += accented;
    SheetTable table({"Message"},
                     {{CellValue::fromText(std::string(40000, 'x'))}, {CellValue::fromText(longAccented)}});
    writeSheet(table, "long.xlsx", "Log");
    SheetTable copy = readSheet("long.xlsx", "Log");
    EXPECT_EQ(copy.cell("Message", 0).text(), std::string(maxCellCharacters, 'x'));
    EXPECT_EQ(copy.cell("Message", 1).text(), longAccented.substr(0, 2 * maxCellCharacters));
    // Escapes count against the limit as the writer sees them; the text is cut rather than refused.
    EXPECT_LE(cellTextForWriting(std::string(40000, '\x01')).size(), maxCellCharacters);
}

} // namespace
