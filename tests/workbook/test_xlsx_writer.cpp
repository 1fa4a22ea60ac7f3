// Tests of the xlsx writer: round trips through the reader, openpyxl as a peer, replacing files, failures.
#include "tests/support/runpython.h"
#include "text/utf8.h"
#include "workbook/writtencheck.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"
#include "workbook/zipparts.h"

#include "tests/support/tempworkdir.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <regex>

namespace fs = std::filesystem;

namespace {

fs::path copyFixture(const std::string &name, const fs::path &folder) {
    fs::path target = folder / fs::path(name).filename();
    fs::copy_file(std::string(TESSARON_TEST_DATA) + "/" + name, target);
    return target;
}

std::string fixture(const std::string &name) {
    return std::string(TESSARON_TEST_DATA) + "/workbook/" + name;
}

// The files this process holds open (0 where the system does not list them).
std::size_t openDescriptors() {
#ifdef _WIN32
    return 0;
#endif
    std::error_code error;
    fs::directory_iterator entries("/proc/self/fd", error);
    return error ? 0 : static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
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
    TempWorkDir dir;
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
    TempWorkDir dir;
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
    return runPython(script, path);
}

TEST(XlsxWriterTest, OpenpyxlReadsTheSameKindsAndValues) {
    TempWorkDir dir;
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
    SKIP_WITHOUT_PYTHON();
    EXPECT_EQ(openpyxlView(dir.file("peer.xlsx")), expected);
}

TEST(XlsxWriterTest, ReplacesAMultiSheetWorkbookWithOneSheet) {
    TempWorkDir dir;
    fs::path target = copyFixture("workbook/openpyxl_kinds.xlsx", dir.path());
    writeSheet(awkwardTable(), target.string(), "CreateUser");
    EXPECT_EQ(readSheet(target.string(), "CreateUser").rowCount(), 3u);
    EXPECT_EQ(errorOf([&] { readSheet(target.string(), "Sparse"); }),
              "Sheet 'Sparse' not found in '" + target.string() + "'; its sheets are: 'CreateUser'");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{target.filename().string()});
}

TEST(XlsxWriterTest, WritesSeveralSheetsInOrder) {
    TempWorkDir dir;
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
    TempWorkDir dir;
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
    TempWorkDir dir;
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

#ifndef _WIN32 // child processes by fork, mounts and users: Linux only
// Runs the scenario in a child process (so it may change its user or mounts) and returns what it reports.
std::string inChildProcess(const std::function<std::string()> &scenario) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        std::string report;
        try {
            report = scenario();
        } catch (const std::exception &error) {
            report = std::string("unexpected exception: ") + error.what();
        }
        ssize_t ignored = write(pipeEnds[1], report.data(), report.size());
        (void)ignored;
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string report;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " (the child process ended abnormally)";
    return report;
}
#endif

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
}

#ifndef _WIN32 // a full disk is a tmpfs in a mount namespace of its own
// In a child process: a mount namespace of its own (a user namespace too when not root) with a tmpfs of the given
// size at the folder. Returns why not when the machine allows none.
std::string mountPrivateTmpfs(const fs::path &folder, const std::string &size) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (uid != 0) {
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        return std::string("tmpfs: ") + std::strerror(errno);
    return {};
}

// Fills the file system of the folder, then frees `room` bytes again.
void fillLeaving(const fs::path &folder, std::uintmax_t room) {
    const fs::path filler = folder / "filler";
    {
        std::ofstream file(filler, std::ios::binary);
        const std::string chunk(4096, 'x');
        while (file.write(chunk.data(), chunk.size()) && file.flush()) {
        }
    }
    std::uintmax_t size = fs::file_size(filler);
    fs::resize_file(filler, size > room ? size - room : 0);
}

#endif

SheetTable numberedTable(int rows) {
    std::vector<SheetTable::Row> cells;
    for (int i = 0; i < rows; ++i)
        cells.push_back({CellValue::fromText("user" + std::to_string(i) + "@example.com, a text to fill the sheet"),
                         CellValue::fromNumber(i)});
    return SheetTable({"Email", "Number"}, std::move(cells));
}

#ifndef _WIN32 // a full disk is a tmpfs in a mount namespace of its own

// What a write on a nearly full disk may do: fail and leave the earlier file and nothing else, or succeed with a
// complete workbook. Run in a child process with the folder on a small tmpfs; "skip: ..." when there is none.
std::string writeOnAFullDisk(const fs::path &folder, std::uintmax_t room, int rows, bool systemTemporaryFull,
                             bool streamed = false) {
    std::string refused = mountPrivateTmpfs(folder, "1m");
    if (!refused.empty())
        return "skip: " + refused;
    const fs::path target = folder / "Create User Log.xlsx";
    const SheetTable earlier = numberedTable(3);
    writeSheet(earlier, target.string(), "CreateUser");
    const std::string earlierBytes = fileBytes(target);
    // The system's temporary folder is the full one too, as when /tmp ran full.
    setenv("TMPDIR", folder.c_str(), 1);
    fillLeaving(folder, room);

    const SheetTable table = numberedTable(rows);
    fs::path written = target;
    if (systemTemporaryFull) {
        // The target's own folder has room; only the system's temporary folder is full.
        written = fs::path(folder.string() + "-roomy") / target.filename();
        fs::create_directory(written.parent_path());
        mount("tmpfs", written.parent_path().c_str(), "tmpfs", 0, "size=64m");
    }
    try {
        if (streamed)
            writeSheet(table, written.string(), "CreateUser");
        else
            writeSheets({{"CreateUser", &table}}, written.string());
    } catch (const WorkbookError &error) {
        if (systemTemporaryFull)
            return std::string("failed although the target's folder has room: ") + error.what();
        if (fileBytes(target) != earlierBytes)
            return "the earlier workbook was damaged";
        if (filesIn(folder) != std::vector<std::string>{"Create User Log.xlsx", "filler"})
            return "files were left behind";
        return "failed";
    }
    try {
        SheetTable back = readSheet(written.string(), "CreateUser");
        if (back.rows() != table.rows())
            return "reported written, but holds " + std::to_string(back.rowCount()) + " rows";
    } catch (const WorkbookError &error) {
        return std::string("reported written, but cannot be read: ") + error.what();
    }
    return "written";
}

TEST(XlsxWriterTest, AFullDiskGivesAFailureAndKeepsTheEarlierFile) {
    TempWorkDir dir;
    const fs::path folder = dir.file("disk");
    fs::create_directory(folder);
    struct Case {
        std::uintmax_t room;
        int rows;
    };
    // From no room at all to room for the zip but not for libxlsxwriter's uncompressed temporary files.
    const Case cases[] = {{0, 20000}, {64 << 10, 3000}, {256 << 10, 1000}, {384 << 10, 2000}, {512 << 10, 3000}};
    // Every cell through libxlsxwriter (several sheets), and rows written as a stream (one sheet).
    for (const bool streamed : {false, true}) {
        int failures = 0;
        for (const Case &c : cases) {
            std::string outcome =
                inChildProcess([&] { return writeOnAFullDisk(folder, c.room, c.rows, false, streamed); });
            if (outcome.rfind("skip: ", 0) == 0)
                GTEST_SKIP() << "No private mount namespace on this machine (" << outcome.substr(6)
                             << "): the full-disk test needs one to mount a small tmpfs";
            EXPECT_TRUE(outcome == "failed" || outcome == "written")
                << outcome << " (room " << c.room << ", rows " << c.rows << ", streamed " << streamed << ")";
            failures += outcome == "failed";
        }
        EXPECT_GT(failures, 0) << "streamed " << streamed;
        // A full system temporary folder no longer matters: the temporary files go beside the target.
        EXPECT_EQ(inChildProcess([&] { return writeOnAFullDisk(folder, 0, 3000, true, streamed); }), "written");
    }
}
#endif

// The entries of a package, in order, as name and content.
std::vector<std::pair<std::string, std::string>> packageEntries(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> entries;
    zip_t *zip = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
    for (zip_int64_t i = 0; zip && i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
        std::string content(stat.size, '\0');
        zip_file_t *file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        zip_fread(file, content.data(), content.size());
        zip_fclose(file);
        entries.emplace_back(stat.name, std::move(content));
    }
    if (zip)
        zip_discard(zip);
    return entries;
}

// Writes the entries uncompressed, so that a test can find and damage their bytes in the file.
void writePackage(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries) {
    zip_t *zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    for (const auto &[name, content] : entries) {
        zip_source_t *source = zip_source_buffer(zip, content.data(), content.size(), 0);
        zip_int64_t index = zip_file_add(zip, name.c_str(), source, 0);
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    zip_close(zip);
}

TEST(XlsxWriterTest, TheReadBackFindsTruncatedAndDamagedParts) {
    // The check that stands between a full disk and a renamed, incomplete workbook, tried on files made
    // incomplete by hand: no full disk (nor a mount namespace) is needed to see that it refuses them.
    TempWorkDir dir;
    const std::string written = dir.file("whole.xlsx").string();
    writeSheet(numberedTable(50), written, "CreateUser");
    const std::vector<SheetCount> expected = {{51, 102}};
    const std::string sheetPart = "xl/worksheets/sheet1.xml";
    const auto entries = packageEntries(written);
    auto withSheet = [&](const std::function<std::string(const std::string &)> &edit) {
        auto edited = entries;
        for (auto &[name, content] : edited) {
            if (name == sheetPart)
                content = edit(content);
        }
        return edited;
    };
    auto withoutSheet = entries;
    withoutSheet.erase(std::remove_if(withoutSheet.begin(), withoutSheet.end(),
                                      [&](const auto &entry) { return entry.first == sheetPart; }),
                       withoutSheet.end());
    const std::string incomplete = "the written workbook came out incomplete (sheet 1); is the disk full?";
    const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
        {entries, ""},
        // Cut anywhere: in the middle, after the last row, or just before the closing tag.
        {withSheet([](const std::string &xml) { return xml.substr(0, xml.size() / 2); }), incomplete},
        {withSheet([](const std::string &xml) { return xml.substr(0, xml.find("</sheetData>")); }), incomplete},
        {withSheet([](const std::string &xml) { return xml.substr(0, xml.rfind("</worksheet>")); }), incomplete},
        // Whole in form, but a row short.
        {withSheet([](const std::string &xml) {
             std::size_t last = xml.rfind("<row ");
             return xml.substr(0, last) + xml.substr(xml.find("</row>", last) + 6);
         }),
         incomplete},
        {withoutSheet, "the written workbook lacks a sheet"},
    };
    for (const auto &[parts, reason] : cases) {
        SCOPED_TRACE(reason);
        const std::string file = dir.file("edited.xlsx").string();
        writePackage(file, parts);
        EXPECT_EQ(whyIncomplete(file, expected), reason);
    }
    // The written file as it is passes, and counts that do not match it do not.
    EXPECT_EQ(whyIncomplete(written, expected), "");
    EXPECT_EQ(whyIncomplete(written, {{51, 101}}), incomplete);

    // Damaged bytes: a part whose content no longer matches its CRC, and a file cut short.
    const std::string stored = dir.file("stored.xlsx").string();
    writePackage(stored, entries);
    std::string bytes = fileBytes(stored);
    std::size_t at = bytes.find("user25@example.com");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'U';
    writeFile(stored, bytes);
    EXPECT_EQ(whyIncomplete(stored, expected),
              "part 'xl/worksheets/sheet1.xml' of the written workbook is damaged (CRC error)");
    writeFile(stored, fileBytes(written).substr(0, fileBytes(written).size() - 100));
    EXPECT_EQ(whyIncomplete(stored, expected), "the written workbook is no complete zip archive");
}

TEST(XlsxWriterTest, TheReadBackCountsTagsThatRunAcrossItsChunks) {
    // The read-back takes a part in chunks of 64 KiB and carries a chunk's last bytes over to the next one. Rows of
    // several lengths put tags across the chunks' ends at many offsets; each must count once.
    TempWorkDir dir;
    const std::string file = dir.file("counted.xlsx").string();
    for (std::size_t pad = 0; pad < 8; ++pad) {
        SCOPED_TRACE("pad " + std::to_string(pad));
        std::vector<SheetTable::Row> cells;
        for (int i = 0; i < 3000; ++i)
            cells.push_back({CellValue::fromText(std::string(pad + i % 5, 'x') + std::to_string(i)),
                             CellValue::fromNumber(i), CellValue::fromBoolean(i % 2 == 0)});
        writeSheet(SheetTable({"Text", "Number", "Flag"}, std::move(cells)), file, "CreateUser");
        EXPECT_EQ(whyIncomplete(file, {{3001, 9003}}), "");
        EXPECT_EQ(whyIncomplete(file, {{3001, 9002}}),
                  "the written workbook came out incomplete (sheet 1); is the disk full?");
    }
}

#ifndef _WIN32 // POSIX permissions: Windows files have no mode bits to take away
TEST(XlsxWriterTest, RefusesTargetsItMayNotWrite) {
    TempWorkDir dir;
    // Root may write anything, so the writing runs as "nobody" then; the folder lets it create files.
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path readOnly = copyFixture("workbook/libreoffice.xlsx", dir.path());
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = fileBytes(readOnly);
    const fs::path closedFolder = dir.file("closed");
    fs::create_directory(closedFolder);
    fs::permissions(closedFolder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    const fs::path folderInTheWay = dir.file("folder.xlsx");
    fs::create_directory(folderInTheWay);
    const fs::path pipe = dir.file("pipe.xlsx");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);

    // The check before the work says what the write would meet; neither leaves anything behind.
    std::string report = inChildProcess([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return std::string("cannot drop root");
        std::string errors;
        for (const fs::path &target : {readOnly, closedFolder / "log.xlsx", folderInTheWay, pipe}) {
            errors += errorOf([&] { checkWorkbookTarget(target.string()); }) + "\n";
            errors += errorOf([&] { writeSheet(awkwardTable(), target.string(), "CreateUser"); }) + "\n";
        }
        return errors;
    });
    const auto twice = [](const std::string &line) { return line + "\n" + line + "\n"; };
    EXPECT_EQ(report, twice("Cannot write workbook '" + readOnly.string() +
                            "': the file there is read-only: no permission (Permission denied)") +
                          twice("Cannot write workbook '" + (closedFolder / "log.xlsx").string() +
                                "': no new file can be made in the folder '" + closedFolder.string() +
                                "': no permission (Permission denied)") +
                          twice("Cannot write workbook '" + folderInTheWay.string() +
                                "': a folder of that name is in the way") +
                          twice("Cannot write workbook '" + pipe.string() + "': it is not a regular file"));
    EXPECT_EQ(fileBytes(readOnly), before);
    EXPECT_EQ(filesIn(dir.path()),
              (std::vector<std::string>{"closed", "folder.xlsx", "libreoffice.xlsx", "pipe.xlsx"}));
    EXPECT_TRUE(filesIn(closedFolder).empty());
    EXPECT_TRUE(filesIn(folderInTheWay).empty());
    // Where a workbook can go, the check passes and leaves nothing.
    EXPECT_EQ(errorOf([&] { checkWorkbookTarget(dir.file("new.xlsx").string()); }), "(no error)");
    EXPECT_EQ(filesIn(dir.path()),
              (std::vector<std::string>{"closed", "folder.xlsx", "libreoffice.xlsx", "pipe.xlsx"}));
}
#endif

#ifndef _WIN32 // the umask is POSIX
// A new workbook gets the permissions any new file gets under the process's umask, the umask itself untouched.
TEST(XlsxWriterTest, NewWorkbooksTakeTheUmask) {
    TempWorkDir dir;
    for (const mode_t mask : {mode_t(022), mode_t(027), mode_t(077)}) {
        SCOPED_TRACE(mask);
        const mode_t earlier = umask(mask);
        // Streamed, and every cell through libxlsxwriter.
        const fs::path streamed = dir.file("streamed" + std::to_string(mask) + ".xlsx");
        const fs::path sheets = dir.file("sheets" + std::to_string(mask) + ".xlsx");
        const SheetTable table = awkwardTable();
        writeSheet(table, streamed.string(), "CreateUser");
        writeSheets({{"CreateUser", &table}}, sheets.string());
        EXPECT_EQ(umask(earlier), mask);
        for (const fs::path &target : {streamed, sheets}) {
            struct stat status {};
            ASSERT_EQ(stat(target.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << target;
        }
    }
}
#endif

TEST(XlsxWriterTest, RepairsIllFormedUtf8InEveryText) {
    TempWorkDir dir;
    const std::string bad = "caf\xC3 \xED\xA0\x80 \xF4\x90\x80\x80 ok\xFF";
    const std::string repaired = text::toValidUtf8(bad);
    ASSERT_NE(repaired, bad);
    const SheetTable table({"Name " + bad, "Roles"},
                           {{CellValue::fromText(bad), CellValue::fromList({CellValue::fromText(bad)})}});
    writeSheet(table, "bad.xlsx", "Sheet " + bad);
    const SheetTable back = readSheet("bad.xlsx", "Sheet " + repaired);
    EXPECT_EQ(back.columnNames(), (std::vector<std::string>{"Name " + repaired, "Roles"}));
    EXPECT_EQ(back.cell("Name " + repaired, 0).text(), repaired);
    EXPECT_EQ(back.cell("Roles", 0).text(), "[\"" + repaired + "\"]");
    SKIP_WITHOUT_PYTHON();
    EXPECT_EQ(openpyxlView(dir.file("bad.xlsx")).substr(0, 9), "['Sheet c");
}

// What openpyxl sees of a workbook's layout: frozen panes, autofilter, bold header cells, column widths and the
// cells with a fill.
std::string openpyxlLayout(const fs::path &path) {
    const char *script = R"(
import sys, openpyxl
from openpyxl.utils import get_column_letter
ws = openpyxl.load_workbook(sys.argv[1]).active
print(ws.freeze_panes, ws.auto_filter.ref)
print([cell.font.b for cell in ws[1]])
print([ws.column_dimensions[get_column_letter(i)].width for i in range(1, ws.max_column + 1)])
for row in ws.iter_rows(min_row=2):
    for cell in row:
        if cell.fill.fill_type:
            print(cell.coordinate, cell.value, cell.fill.fill_type, cell.fill.fgColor.rgb, cell.font.color.rgb)
)";
    return runPython(script, path);
}

TEST(XlsxWriterTest, LaysOutLogWorkbooksForReadingWithoutChangingValues) {
    TempWorkDir dir;
    SheetTable table = awkwardTable();
    table.setColumn("Status",
                    {CellValue::fromText("Success"), CellValue::fromText("Failed"), CellValue::fromText("Not sent")});
    table.setColumn("Message", {CellValue::fromText("Success"), CellValue::fromText(std::string(100, 'm')),
                                CellValue::fromText("Not sent: the batch stopped at sheet row 3")});
    WriteOptions plain;
    plain.readable = false;
    writeSheet(table, "plain.xlsx", "CreateUser", plain);
    writeSheet(table, "log.xlsx", "CreateUser", logWorkbookOptions());

    SKIP_WITHOUT_PYTHON();
    EXPECT_EQ(openpyxlLayout(dir.file("log.xlsx")),
              "A2 A1:H4\n"
              "[True, True, True, True, True, True, True, True]\n"
              // libxlsxwriter stores a width with the cell padding added (8.43 as 9.140625).
              "[17.7109375, 17.7109375, 10.7109375, 9.140625, 20.7109375, 23.7109375, 9.7109375, 60.7109375]\n"
              "G3 Failed solid FFFFC7CE FF9C0006\n"
              "G4 Not sent solid FFFFC7CE FF9C0006\n");
    EXPECT_EQ(openpyxlLayout(dir.file("plain.xlsx")), "None None\n[False, False, False, False, False, False, False, "
                                                      "False]\n[13.0, 13.0, 13.0, 13.0, 13.0, 13.0, 13.0, 13.0]\n");
    // The values are the same as in the plain workbook, for openpyxl and for our reader.
    EXPECT_EQ(openpyxlView(dir.file("log.xlsx")), openpyxlView(dir.file("plain.xlsx")));
    const SheetTable styled = readSheet("log.xlsx", "CreateUser");
    EXPECT_EQ(styled.columnNames(), table.columnNames());
    EXPECT_EQ(styled.rows(), readSheet("plain.xlsx", "CreateUser").rows());
}

TEST(XlsxWriterTest, AStreamWritesWhatWriteSheetWritesAndNothingUntilFinished) {
    TempWorkDir dir;
    SheetTable table = awkwardTable();
    table.setColumn("Status",
                    {CellValue::fromText("Success"), CellValue::fromText("Failed"), CellValue::fromText("Not sent")});
    writeSheet(table, "whole.xlsx", "CreateUser", logWorkbookOptions());

    fs::path target = copyFixture("workbook/libreoffice.xlsx", dir.path());
    const std::string before = fileBytes(target);
    // A dropped stream closes every file it opened: none is left open (Linux) nor left in the folder (Windows).
    const std::size_t openFiles = openDescriptors();
    {
        SheetStream dropped(target.string(), "CreateUser", table.columnNames(), logWorkbookOptions());
        dropped.addRow(table.rows()[0]);
        EXPECT_EQ(fileBytes(target), before);
    }
    EXPECT_EQ(openDescriptors(), openFiles);
    EXPECT_EQ(fileBytes(target), before);
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"libreoffice.xlsx", "whole.xlsx"}));

    SheetStream stream(target.string(), "CreateUser", table.columnNames(), logWorkbookOptions());
    for (const SheetTable::Row &row : table.rows())
        stream.addRow(row);
    EXPECT_EQ(fileBytes(target), before);
    stream.finish();
    EXPECT_EQ(readSheet(target.string(), "CreateUser").rows(), readSheet("whole.xlsx", "CreateUser").rows());
    SKIP_WITHOUT_PYTHON();
    EXPECT_EQ(openpyxlLayout(target), openpyxlLayout(dir.file("whole.xlsx")));
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"libreoffice.xlsx", "whole.xlsx"}));
    EXPECT_THROW(stream.addRow(table.rows()[0]), WorkbookError);

    EXPECT_EQ(errorOf([] { SheetStream("missing/users.xlsx", "Users List", {"A"}); }),
              "Cannot write workbook 'missing/users.xlsx': folder 'missing' does not exist");
}

// The package of a stream is written by our own zip writer, and read back against the bytes it wrote.
TEST(XlsxWriterTest, ZipPartsJoinAndTheReadBackFindsChangedBytes) {
    TempWorkDir dir;
    const std::string text = "<a>" + std::string(100000, 'x') + "</a>";
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen("parts.zip", "wb"), std::fclose);
    ZipWriter zip(file.get(), "parts.zip");
    zip.addPart("whole.xml", text);
    // The same text deflated in three pieces, as the streamed sheet is.
    std::string pieces[3];
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t deflated = 0;
    for (int i = 0; i < 3; ++i) {
        DeflateSink sink([&](const char *data, std::size_t size) { pieces[i].append(data, size); },
                         i == 1 ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION);
        sink.write(text.substr(i == 0 ? 0 : i == 1 ? 3 : text.size() - 4, i == 1 ? text.size() - 7 : i == 0 ? 3 : 4));
        sink.end(i < 2);
        crc = static_cast<std::uint32_t>(crc32_combine(crc, sink.crc(), static_cast<z_off_t>(sink.textBytes())));
        deflated += sink.deflatedBytes();
    }
    zip.beginPart("joined.xml", crc, text.size(), deflated);
    for (const std::string &piece : pieces)
        zip.writeData(piece.data(), piece.size());
    zip.finish();
    file.reset();
    EXPECT_EQ(packageEntries("parts.zip"),
              (std::vector<std::pair<std::string, std::string>>{{"whole.xml", text}, {"joined.xml", text}}));
    EXPECT_EQ(whyNotAsWritten("parts.zip", zip.fileCrc(), zip.fileBytes()), "");

    const std::string bytes = fileBytes("parts.zip");
    const std::string incomplete = "the written workbook came out incomplete; is the disk full?";
    std::string changed = bytes;
    changed[changed.size() / 2] ^= 1;
    for (const std::string &damaged : {bytes.substr(0, bytes.size() - 1), changed, bytes + '\0'}) {
        std::ofstream("damaged.zip", std::ios::binary) << damaged;
        EXPECT_EQ(whyNotAsWritten("damaged.zip", zip.fileCrc(), zip.fileBytes()), incomplete);
    }
    EXPECT_NE(whyNotAsWritten("missing.zip", zip.fileCrc(), zip.fileBytes()), "");
}

// A number cell's value as libxlsxwriter's own writer leaves it, "#": it writes 16 significant digits where ours
// writes the shortest text that reads back (which NumbersComeBackAsTheSameDouble holds to).
std::string withoutNumberTexts(std::string xml) {
    static const std::regex number(R"((<c r="[A-Z]+[0-9]+"(?: s="[0-9]+")?>)<v>[^<]*</v>)");
    return std::regex_replace(xml, number, "$1<v>#</v>");
}

// The streamed sheet writes its rows itself: its parts must be those libxlsxwriter writes for the same table, but
// for the texts of the numbers.
TEST(XlsxWriterTest, StreamsWriteTheSamePartsAsLibxlsxwriter) {
    TempWorkDir dir;
    SheetTable awkward = awkwardTable();
    awkward.setColumn("Status",
                      {CellValue::fromText("Failed"), CellValue::fromText("Success"), CellValue::fromText("Not sent")});
    const std::string accented = "\xC3\xA9";
    std::string longAccented;
    for (int i = 0; i < 33000; ++i)
        longAccented += accented;
    const SheetTable::Row blank(3, CellValue());
    const struct {
        SheetTable table;
        WriteOptions options;
    } cases[] = {
        {awkward, logWorkbookOptions()},
        {awkward, WriteOptions{false, "", {}}},
        // Texts that keep their white space, escapes, numbers of every size, rows without cells, an unnamed column.
        {SheetTable(
             {"A", "", "C"},
             {{CellValue::fromText(" lead"), CellValue::fromText("trail\t"), CellValue::fromText("\nx\n")},
              blank,
              {CellValue::fromNumber(1e-300), CellValue::fromNumber(123456789012345678.0), CellValue::fromNumber(-0.0)},
              {CellValue::fromNumber(1.0 / 3), CellValue::fromText("_x0041_ \"q\" 'a' ]]>"),
               CellValue::fromText(longAccented)},
              blank}),
         {}},
        {SheetTable({"", ""}, {{CellValue(), CellValue::fromText("only")}}), {}},
        {SheetTable({"", ""}, {}), {}},
        {SheetTable({"Header"}, {{CellValue()}, {CellValue::fromText("")}}), {}},
    };
    for (const auto &c : cases) {
        // The reference: every cell through libxlsxwriter. writeSheet streams its rows, compressed as libxlsxwriter
        // does; the users export's stream compresses them fast.
        writeSheetsCellByCell({{"Sheet", &c.table}}, "whole.xlsx", c.options);
        writeSheet(c.table, "written.xlsx", "Sheet", c.options);
        SheetStream stream("streamed.xlsx", "Sheet", c.table.columnNames(), c.options);
        for (const SheetTable::Row &row : c.table.rows())
            stream.addRow(row);
        stream.finish();
        writeSheets({{"Sheet", &c.table}}, "sheets.xlsx", c.options);
        const auto whole = packageEntries("whole.xlsx");
        for (const char *file : {"written.xlsx", "streamed.xlsx", "sheets.xlsx"}) {
            const auto streamed = packageEntries(file);
            ASSERT_EQ(whole.size(), streamed.size()) << file;
            for (std::size_t i = 0; i < whole.size(); ++i) {
                EXPECT_EQ(streamed[i].first, whole[i].first) << file;
                // The creation time differs by the time between the two writes.
                if (whole[i].first != "docProps/core.xml") {
                    EXPECT_EQ(withoutNumberTexts(streamed[i].second), withoutNumberTexts(whole[i].second))
                        << file << ": " << whole[i].first;
                }
            }
        }
        EXPECT_EQ(filesIn(dir.path()),
                  (std::vector<std::string>{"sheets.xlsx", "streamed.xlsx", "whole.xlsx", "written.xlsx"}));
    }
}

// Every double is written as the shortest text that reads back as itself: 16 digits brought 0.30000000000000004 back
// as 0.3 and wrote the largest double beyond the range. Our reader and openpyxl get the same doubles back, from one
// sheet and from the later sheets of a workbook alike.
TEST(XlsxWriterTest, NumbersComeBackAsTheSameDouble) {
    TempWorkDir dir;
    const std::pair<double, std::string> numbers[] = {
        {0.30000000000000004, "0.30000000000000004"},
        {12345678901234568.0, "12345678901234568"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {1.0 / 3, "0.3333333333333333"},
        {0.1, "0.1"},
        {1e20, "1e+20"},
        {-0.0, "-0"},
        {9007199254740993.0, "9007199254740992"},
        {123456.789, "123456.789"},
    };
    std::vector<SheetTable::Row> rows;
    for (const auto &[value, shortest] : numbers)
        rows.push_back({CellValue::fromNumber(value)});
    const SheetTable table({"N"}, rows);
    writeSheet(table, "one.xlsx", "Numbers");
    writeSheets({{"First", &table}, {"Numbers", &table}}, "two.xlsx");
    for (const auto &[file, part] :
         {std::pair{"one.xlsx", "xl/worksheets/sheet1.xml"}, std::pair{"two.xlsx", "xl/worksheets/sheet2.xml"}}) {
        SCOPED_TRACE(file);
        const SheetTable back = readSheet(file, "Numbers");
        ASSERT_EQ(back.rowCount(), std::size(numbers));
        std::string xml;
        for (const auto &[name, content] : packageEntries(file))
            if (name == part)
                xml = content;
        for (std::size_t row = 0; row < back.rowCount(); ++row) {
            const double value = numbers[row].first;
            EXPECT_EQ(back.cell("N", row).number(), value) << numbers[row].second;
            EXPECT_EQ(std::signbit(back.cell("N", row).number()), std::signbit(value)) << numbers[row].second;
            EXPECT_NE(xml.find("<v>" + numbers[row].second + "</v>"), std::string::npos) << numbers[row].second;
        }
    }
    // Python's repr is the shortest text that reads back too; openpyxl takes a text without a point or an exponent
    // as a whole number, so -0 comes back as 0.
    const char *script = R"(
import sys, openpyxl
print(" ".join(repr(row[0].value) for row in openpyxl.load_workbook(sys.argv[1])["Numbers"].iter_rows(min_row=2)))
)";
    SKIP_WITHOUT_PYTHON();
    EXPECT_EQ(runPython(script, dir.file("two.xlsx")),
              "0.30000000000000004 12345678901234568 1.7976931348623157e+308 -1.7976931348623157e+308 5e-324 "
              "2.2250738585072014e-308 0.3333333333333333 0.1 1e+20 0 9007199254740992 123456.789\n");
}

} // namespace
