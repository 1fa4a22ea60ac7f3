// The journal of a batch: what it holds, how it is read back into the log, and every journal it must refuse.
#include "operations/journal.h"

#include "operations/batchsteps.h"
#include "operations/operationcore.h"
#include "operations/preview.h"
#include "operations/retry.h"
#include "operations/sync.h"
#include "operations/targetlock.h"
#include "tests/support/cells.h"
#include "tests/support/tempworkdir.h"

#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

// Cells in a row follow this order, so index 0 of a row is its UserID and index 1 its Note.
const std::vector<std::string> kDeleteColumns = {"UserID", "Note"};

// Binary mode keeps the bytes exact, which the "kept as it was" comparisons depend on. A file that
// cannot be opened reads as an empty string, not as an error.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream is destroyed at the end of its statement, so the bytes are flushed and the
// file closed before its permissions change.
void writeFile(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // Sets the mode to 0600 whatever the umask. A journal that others may read is itself refused,
    // so a wider mode could make a case fail for the wrong reason.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A line as the journal writes it: the JSON text, a tab, its CRC-32.
std::string line(const std::string &json) {
    // Eight hex digits and the terminating null.
    char crc[9];
    // The checksum covers the JSON text alone, neither the tab nor the newline. The width of 08
    // keeps leading zeros, so the field is eight digits for small values too.
    std::snprintf(crc, sizeof crc, "%08lx",
                  static_cast<unsigned long>(
                      crc32(0, reinterpret_cast<const Bytef *>(json.data()), static_cast<uInt>(json.size()))));
    return json + "\t" + crc + "\n";
}

// Gives each test its own folder with an input workbook of four rows, and an identity that matches
// that workbook. Neither the log nor its journal exists after SetUp: a test makes the journal
// through Journal, or writes its bytes by hand with head() and line().
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<SheetTable::Row> rows;
        for (int n = 1; n <= 4; ++n)
            rows.push_back({text("user" + std::to_string(n) + "@example.com"), number(n)});
        sheet = SheetTable(kDeleteColumns, rows);
        writeSheet(sheet, dir.file("book.xlsx").string(), "DeleteUser");
        // The digest is taken from the table in memory, while recovery works from the workbook on
        // disk. The tests that recover therefore also need a sheet to keep its digest when written
        // and read back.
        identity = {"Delete Users",     dir.file("book.xlsx").string(), "DeleteUser", 4,
                    sheetDigest(sheet), "2026-12-19T19:30:01Z"};
        // Just a path at this point. The refusal tests rely on that when they check that no log
        // has appeared.
        log = dir.file("Delete User Log.xlsx").string();
        path = journalPath(log);
    }

    // The first line of this batch's journal.
    std::string head(const std::string &change = {}) const {
        // The log member holds the file name alone, without its folder. The input path is inserted
        // without JSON escaping, so it must contain no quote or backslash.
        std::string json = R"({"journal":1,"operation":"Delete Users","input":")" + identity.inputPath +
                           R"(","sheet":"DeleteUser","rows":4,"digest":")" + identity.digest +
                           R"(","started":"2026-12-19T19:30:01Z","log":"Delete User Log.xlsx"})";
        // The argument replaces the whole JSON text instead of being merged into it. The checksum
        // is computed afterwards, so an altered head still arrives as an intact line and is
        // refused for what it says, not as damage.
        if (!change.empty())
            json = change;
        return line(json);
    }

    // A journal of rows 1 and 2 sent, row 1 answered.
    void writeJournal() {
        // The journal object goes out of scope here with row 0 answered, row 1 open and rows 2 and
        // 3 never sent. Because something was sent, its file stays behind, as after a batch that
        // was stopped.
        Journal journal;
        journal.open(log, identity, {});
        journal.sent(0);
        journal.outcome(0, "Success", "Success");
        journal.sent(1);
    }

    TempWorkDir dir;
    SheetTable sheet;
    JournalIdentity identity;
    std::string log, path;
};

TEST_F(JournalTest, NamedBesideItsLogAndReadableByTheUserAlone) {
    // The name gains a leading dot and the suffix ".journal" while the folder is kept. A log given
    // without a folder gets a bare name, with no "./" in front.
    EXPECT_EQ(journalPath("out/Create User Log.xlsx"), "out/.Create User Log.xlsx.journal");
    EXPECT_EQ(journalPath("Create User Log.xlsx"), ".Create User Log.xlsx.journal");
    ::umask(0);
    // With the umask cleared, no permission bits are masked off, so the 0600 checked below must
    // come from the journal code itself.
    writeJournal();
    ::umask(022);
    // The keyword struct is needed because a function named stat hides the type's plain name.
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Asked with the path of the log, not that of the journal.
    EXPECT_TRUE(journalPending(log));
}

// Every row accounted for: its outcome as recorded, sent without an answer, or never sent; the journal goes.
TEST_F(JournalTest, RecoveredLogAccountsForEveryRow) {
    {
        // Three rows are under way before the first answer comes, and row 1 is answered before row
        // 0. Outcomes must therefore be matched by row number, not by the order of lines. The
        // inner scope closes the journal before the torn line is appended.
        Journal journal;
        journal.open(log, identity, {});
        journal.sent(0);
        journal.sent(1);
        journal.sent(2);
        // The message contains quotes and a tab, the character that separates the JSON from its
        // checksum. It must reach the log unchanged and not split the line early.
        journal.outcome(1, "Failed", "{\"error\":\"no such user\"}\ttab");
        journal.outcome(0, "Success", "Success");
    }
    // A power loss in the middle of the next line.
    std::ofstream(path, std::ios::binary | std::ios::app) << R"({"row":2,"status":"Succ)";

    // The appended text has no checksum and no newline, so it is dropped and row 2 stays merely
    // sent. That gives one row of each kind: row 0 succeeded, row 1 failed, row 2 is without an
    // answer, row 3 was not sent.
    const PendingJournal pending = readJournal(path);
    EXPECT_TRUE(pending.tornLineDropped);
    EXPECT_EQ(pending.identity.operation, "Delete Users");
    // The full path is restored here, although the journal's first line names the log without its
    // folder.
    EXPECT_EQ(pending.logPath, log);
    EXPECT_EQ(pending.succeeded, 1u);
    EXPECT_EQ(pending.failed, 1u);
    EXPECT_EQ(pending.sentWithoutAnswer, 1u);
    EXPECT_EQ(pending.notSent, 1u);
    EXPECT_EQ(pendingJournalText(pending),
              "Delete Users started 2026-12-19T19:30:01Z: 1 succeeded, 1 failed, 1 sent without an answer, 1 not sent");

    const Recovery recovery = recoverJournal(path);
    EXPECT_EQ(recovery.outcome, Recovery::Outcome::Written);
    EXPECT_FALSE(fs::exists(path));
    const SheetTable written = readSheet(log, "DeleteUser");
    ASSERT_EQ(written.rowCount(), 4u);
    // A row without an answer gets the Status "Failed" in the log, although the counts above keep
    // it apart from real failures. Its message is what tells the two apart.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Success", "Success"},
        {"Failed", "{\"error\":\"no such user\"}\ttab"},
        {"Failed", kSentWithoutAnswer},
        {"Not sent", "Not sent: the program stopped before this row"}};
    for (std::size_t row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(written.cell("UserID", row).cellText(), sheet.cell("UserID", row).cellText());
        EXPECT_EQ(written.cell("Status", row).cellText(), expected[row].first);
        EXPECT_EQ(written.cell("Message", row).cellText(), expected[row].second);
    }
}

// Made exclusively: never over an earlier journal (which asks for recover) nor through a link in its place; a batch
// that sent nothing leaves none.
TEST_F(JournalTest, MadeExclusivelyAndGoneWhenNothingWasSent) {
    {
        // The file exists as soon as the journal is opened, before any row is sent. Leaving the
        // scope without a call to sent() removes it.
        Journal nothingSent;
        nothingSent.open(log, identity, {});
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));

    writeJournal();
    const std::string before = readFile(path);
    // Declared outside the try block because it is opened again below, so a refused open must
    // leave the object fit for another attempt.
    Journal second;
    try {
        second.open(log, identity, {});
        ADD_FAILURE() << "a second journal was made";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find("tessaron recover"), std::string::npos) << error.what();
    }
    // The refused open must neither truncate the earlier journal nor add to it.
    EXPECT_EQ(readFile(path), before);

    fs::remove(path);
    // The link dangles: its target does not exist. An open that followed it would create the file
    // "elsewhere", and the check two lines down looks for exactly that.
    fs::create_symlink(dir.file("elsewhere"), path);
    EXPECT_THROW(second.open(log, identity, {}), std::exception);
    EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
}

// A disk that fills during the batch: the batch hears it once, and what the journal holds stays readable, the line
// cut short dropped.
TEST_F(JournalTest, ALineThatCannotBeWrittenIsToldOnceAndTheJournalStaysReadable) {
    std::vector<std::string> warnings;
    {
        Journal journal;
        // The callback writes to a vector declared outside the inner scope, so warnings can still
        // arrive while the journal is being destroyed and are counted afterwards.
        journal.open(log, identity, [&](const std::string &warning) { warnings.push_back(warning); });
        journal.sent(0);
        // By default this signal ends the process when a write passes the file size limit.
        // Ignored, it lets the write fail with an error the journal can report.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        // Leaves room for 30 more bytes, while the next outcome carries a message of 200. Its line
        // is cut short, which stands in for a full disk. Only the soft limit is lowered, so it can
        // be raised again afterwards.
        small.rlim_cur = static_cast<rlim_t>(fs::file_size(path) + 30);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        journal.outcome(0, "Failed", std::string(200, 'x'));
        // These calls come after the failure. They must not warn again, nor add lines behind the
        // cut one, which can be dropped as torn only while it is the last.
        journal.sent(1);
        journal.outcome(1, "Success", "Success");
        // The limit holds for the whole process, so it has to be lifted before anything else
        // writes a file.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        std::signal(SIGXFSZ, previous);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("The journal " + path + " could not be written (File too large)"), std::string::npos)
        << warnings[0];
    const PendingJournal pending = readJournal(path);
    EXPECT_TRUE(pending.tornLineDropped);
    // Row 0 was recorded as sent before the limit, and its outcome is the line that was lost. Row
    // 1 never reached the file, so it does not count as sent and the total without an answer stays
    // at 1.
    EXPECT_EQ(pending.states[0], PendingJournal::RowState::Sent);
    EXPECT_EQ(pending.sentWithoutAnswer, 1u);
}

// Every hostile or damaged journal is refused with its reason, and kept as it was.
TEST_F(JournalTest, HostileJournalsAreRefusedAndKept) {
    const std::string sent0 = line(R"({"sent":0})");
    const std::string done0 = line(R"({"row":0,"status":"Success","message":"Success"})");
    // One refusal to provoke: make() puts the journal or something else at path, and reason is a
    // piece of the message expected. A null reason means the case cannot be checked in this run.
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"a damaged line before the last",
         [&] {
             std::string bad = sent0;
             // Turns "sent" into "sXnt" after the checksum was computed, so text and checksum no
             // longer agree.
             bad[3] = 'X';
             // The intact line after the bad one matters: a damaged last line would be dropped as
             // torn, not refused.
             writeFile(path, head() + bad + done0);
         },
         "line 2 is damaged"},
        {"a line past the limit", [&] { writeFile(path, head() + std::string(kMaxJournalLine + 10, 'a') + "\n"); },
         "longer than 1 MiB"},
        {"an endless last line", [&] { writeFile(path, head() + std::string(3 * kMaxJournalLine, '{')); },
         "longer than 1 MiB"},
        {"more lines than its rows can have",
         [&] {
             // Four rows allow nine lines: the head, then a sent line and an outcome for each row.
             // The line added after the loop is the tenth. It also sends row 1 again, yet the
             // reason expected is the number of lines, so that check has to come first.
             std::string text = head();
             for (int n = 0; n < 4; ++n)
                 text += line(R"({"sent":)" + std::to_string(n) + "}") +
                         line(R"({"row":)" + std::to_string(n) + R"(,"status":"Success","message":"Success"})");
             writeFile(path, text + line(R"({"sent":1})"));
         },
         "more lines than its 4 rows"},
        {"a row sent twice", [&] { writeFile(path, head() + sent0 + sent0); }, "a second time"},
        {"an outcome never sent", [&] { writeFile(path, head() + done0); }, "was not sent for"},
        {"a row past the sheet", [&] { writeFile(path, head() + line(R"({"sent":4})")); }, "names no row"},
        {"a status of its own",
         [&] { writeFile(path, head() + sent0 + line(R"({"row":0,"status":"Deleted","message":"x"})")); },
         "no outcome of a row"},
        {"another program's file", [&] { writeFile(path, line(R"({"journal":7})") + sent0); }, "not that of a journal"},
        {"a version of another type", [&] { writeFile(path, line(R"({"journal":"1"})") + sent0); },
         "not that of a journal"},
        {"members of another type",
         [&] {
             // The operation is a number instead of text, while the checksum is right, so the type
             // of the member is what gets it refused.
             writeFile(path, head(R"({"journal":1,"operation":7,"input":"x","sheet":"DeleteUser",)"
                                  R"("rows":4,"digest":"d","started":"s","log":"Delete User Log.xlsx"})"));
         },
         "has no operation"},
        {"a row count past a sheet",
         [&] {
             // An xlsx sheet holds at most 1,048,576 rows, so this count cannot belong to one.
             writeFile(path, head(R"({"journal":1,"operation":"Delete Users","input":"x","sheet":"DeleteUser",)"
                                  R"("rows":99999999,"digest":"d","started":"s","log":"Delete User Log.xlsx"})"));
         },
         "row count"},
        {"another log named inside",
         [&] {
             // The journal's own file name already tells which log it belongs to. Were the member
             // inside followed instead, a recovery could write outside the folder.
             writeFile(path, head(R"({"journal":1,"operation":"Delete Users","input":"x","sheet":"DeleteUser",)"
                                  R"("rows":4,"digest":"d","started":"s","log":"../../etc/passwd"})"));
         },
         "names the log ../../etc/passwd"},
        {"an operation of no batch",
         [&] {
             // The line is well formed and its checksum right, but recovery needs an operation
             // that runs as a batch.
             writeFile(path, head(R"({"journal":1,"operation":"Format Disk","input":"x","sheet":"DeleteUser",)"
                                  R"("rows":4,"digest":"d","started":"s","log":"Delete User Log.xlsx"})"));
         },
         "names no batch"},
        {"no complete first line", [&] { writeFile(path, "{\"journal\":1,"); }, "no complete first line"},
        {"readable by others",
         [&] {
             writeFile(path, head() + sent0);
             // Adds to the 0600 that writeFile set, which makes the mode 0644.
             fs::permissions(path, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
         },
         "other users may read"},
        {"another user's",
         [&] {
             writeFile(path, head() + sent0);
             // Giving a file to another user takes root. Without it the journal stays the user's
             // own, and the null reason below makes the loop skip the checks.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() == 0 ? "belongs to another user" : nullptr},
        {"a symbolic link in its place",
         [&] {
             // The target is a complete journal that matches the workbook, so being reached
             // through a link is all that is left to refuse it for.
             writeFile(dir.file("real"), head() + sent0);
             fs::create_symlink(dir.file("real"), path);
         },
         "symbolic link"},
        {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {"a folder in its place", [&] { fs::create_directory(path); }, "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the case before left at path: a file, a FIFO, a folder or a link. A link
        // is removed itself, not its target.
        fs::remove_all(path);
        c.make();
        if (!c.reason)
            continue;
        // The status is that of the link itself, not of what it points to. The bytes are read for
        // regular files only, since opening a FIFO to read would wait for a writer.
        const fs::file_status before = fs::symlink_status(path);
        const std::string bytes = fs::is_regular_file(before) ? readFile(path) : std::string();
        try {
            recoverJournal(path);
            ADD_FAILURE() << "recovered";
        } catch (const std::exception &error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("kept"), std::string::npos) << error.what();
        }
        // A refusal must not replace the FIFO, folder or link with something else. For these the
        // type is compared, as no bytes were taken.
        EXPECT_EQ(fs::symlink_status(path).type(), before.type());
        if (fs::is_regular_file(before)) {
            EXPECT_EQ(readFile(path), bytes);
        }
        EXPECT_FALSE(fs::exists(log));
    }
}

// A journal is only as good as the input it names: an edited or missing input writes no log, and the journal stays.
// A journal's messages are kept until its log is written: all of them together stay within an allowance, however
// many rows the journal claims, and past it the journal is damage.
TEST_F(JournalTest, MessagesPastTheAllowanceTogetherAreRefused) {
    std::string text = head();
    for (int n = 0; n < 4; ++n)
        text +=
            line(R"({"sent":)" + std::to_string(n) + "}") +
            line(R"({"row":)" + std::to_string(n) + R"(,"status":"Failed","message":")" + std::string(40, 'm') + "\"}");
    writeFile(path, text);
    EXPECT_EQ(readJournal(path, 160).messages[3], std::string(40, 'm')); // four messages of 40 bytes: at the allowance
    try {
        // One byte less than the messages need, so the refusal falls on the very line that passes
        // the allowance.
        readJournal(path, 159);
        ADD_FAILURE() << "read";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find("line 9: its names and messages take more than 159 bytes"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(JournalTest, ChangedOrMissingInputWritesNoLog) {
    writeJournal();
    const std::string bytes = readFile(path);
    std::vector<SheetTable::Row> rows = sheet.rows();
    // The edit is in row 2, which the journal never sent. The digest must cover the whole sheet,
    // not just the rows that were sent.
    rows[2][0] = text("someone-else@example.com");
    writeSheet(SheetTable(kDeleteColumns, rows), dir.file("book.xlsx").string(), "DeleteUser");
    try {
        recoverJournal(path);
        ADD_FAILURE() << "recovered";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find("has changed since the batch read it"), std::string::npos)
            << error.what();
    }
    fs::remove(dir.file("book.xlsx"));
    EXPECT_THROW(recoverJournal(path), std::exception);
    // Checked after both refusals, the one for the edited input and the one for the missing input.
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_FALSE(fs::exists(log));

    // Put back as it was, it recovers.
    writeSheet(sheet, dir.file("book.xlsx").string(), "DeleteUser");
    // The workbook is a newly written file, so what has to match is the content of the sheet, not
    // the file it was first read from.
    EXPECT_EQ(recoverJournal(path).outcome, Recovery::Outcome::Written);
}

// The journal of a batch still running (its log locked) is no leftover; a declined offer keeps it.
TEST_F(JournalTest, RunningBatchesJournalIsLeftAlone) {
    writeJournal();
    {
        std::string refusal;
        // The lock is held by this same process, and recovery must still find it taken. It is
        // released at the end of the block.
        const std::optional<TargetLock> lock = lockForWriting(log, refusal);
        ASSERT_TRUE(lock) << refusal;
        const Recovery running = recoverJournal(path);
        // A running batch is reported as an outcome with a text, whereas a lock that cannot be
        // opened throws, as below.
        EXPECT_EQ(running.outcome, Recovery::Outcome::Running);
        EXPECT_NE(running.text.find("is being written by process " + std::to_string(::getpid())), std::string::npos)
            << running.text;
    }
    // A lock that cannot be taken at all is no running batch: the journal is kept, and the reason given.
    fs::create_directory(TargetLock::lockPath(log));
    // A folder now stands where the lock file belongs, so opening the lock fails although nobody
    // holds it.
    try {
        recoverJournal(path);
        ADD_FAILURE() << "recovered without the lock";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find("could not be opened"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("is kept"), std::string::npos) << error.what();
    }
    // The folder has to go before the next call, which needs the lock to get as far as making its
    // offer.
    fs::remove(TargetLock::lockPath(log));
    // The callback is given the journal as read and answers whether to recover it. On false,
    // neither the log nor the journal is touched.
    EXPECT_EQ(recoverJournal(path, [](const PendingJournal &) { return false; }).outcome, Recovery::Outcome::Declined);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(log));
    // The search takes a folder and returns full paths. The workbook in the same folder is not
    // listed.
    EXPECT_EQ(findJournals(dir.path().string()), std::vector<std::string>{path});
}

// A retry's journal goes back into the log it sent again, as the retry would have merged it: the rows it sent with
// their outcome or "sent without an answer", the rest (and every "Success" row and the sheet Undo) as they were.
TEST_F(JournalTest, RetryJournalIsMergedBackIntoItsLog) {
    // A copy, because makeLogTable changes the table it is given, and sheet is needed unchanged
    // for the comparison at the end.
    SheetTable earlier = sheet;
    makeLogTable(earlier, {"Success", "Failed", "Not sent", "Failed"},
                 {"Success", "earlier 2", "earlier 3", "earlier 4"});
    const SheetTable undo(kDeleteColumns, {{text("undo@example.com"), number(9)}});
    writeSheets({{"DeleteUser", &earlier}, {kUndoSheet, &undo}}, log, logWorkbookOptions());
    BatchFiles files;
    // The retry takes the rows whose Status is not "Success". Rows 1, 2 and 3 of the log become
    // rows 0, 1 and 2 of the retry.
    files.retry = std::make_shared<const RetryRows>(deleteUsersBatch(), log, std::string());
    ASSERT_EQ(files.retry->rows().rowCount(), 3u);
    {
        Journal journal;
        openBatchJournal(journal, deleteUsersBatch(), files, log, files.retry->rows(), {});
        // These numbers count within the retry: its row 0 is row 1 of the log and its row 1 is row
        // 2 of the log. Its row 2, the last row of the log, is never sent.
        journal.sent(0);
        journal.outcome(0, "Success", "Success");
        journal.sent(1);
    }
    const std::string bytes = readFile(path);

    // A log edited since is no log the journal can be merged into.
    SheetTable edited = earlier;
    // Only the Note of the last row differs, 5 where it was 4. A change outside Status and Message
    // is enough to refuse the merge.
    edited.setColumn("Note", {number(1), number(2), number(3), number(5)});
    writeSheets({{"DeleteUser", &edited}, {kUndoSheet, &undo}}, log, logWorkbookOptions());
    try {
        recoverJournal(path);
        ADD_FAILURE() << "recovered";
    } catch (const std::exception &error) {
        EXPECT_NE(std::string(error.what()).find("has changed since the batch read it"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("is kept"), std::string::npos) << error.what();
    }
    EXPECT_EQ(readFile(path), bytes);
    // The refused recovery must leave the edited log as the user saved it.
    EXPECT_EQ(readSheet(log, "DeleteUser").cell("Note", 3).cellText(), "5");

    // Restores the content that the journal's digest was taken from; without this the next
    // recovery would be refused as well.
    writeSheets({{"DeleteUser", &earlier}, {kUndoSheet, &undo}}, log, logWorkbookOptions());
    const Recovery recovery = recoverJournal(path);
    ASSERT_EQ(recovery.outcome, Recovery::Outcome::Written);
    // The counts add up to 3, the rows of the retry, not the 4 of the log. The start time is read
    // from the journal because openBatchJournal, not the test, set it.
    EXPECT_EQ(recovery.text, "Delete Users (sending again rows of its log) started " +
                                 recovery.journal.identity.started +
                                 ": 1 succeeded, 0 failed, 1 sent without an answer, 1 not sent");
    EXPECT_FALSE(fs::exists(path));
    const SheetTable merged = readSheet(log, "DeleteUser");
    ASSERT_EQ(merged.rowCount(), 4u);
    // The row the retry never reached keeps "Failed" and "earlier 4". In a first batch such a row
    // would be marked "Not sent" instead.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Success", "Success"}, {"Success", "Success"}, {"Failed", kSentWithoutAnswer}, {"Failed", "earlier 4"}};
    for (std::size_t row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(merged.cell("UserID", row).cellText(), sheet.cell("UserID", row).cellText());
        EXPECT_EQ(merged.cell("Status", row).cellText(), expected[row].first);
        EXPECT_EQ(merged.cell("Message", row).cellText(), expected[row].second);
    }
    EXPECT_EQ(readSheet(log, kUndoSheet).cell("UserID", 0).cellText(), "undo@example.com");
}

// A sync's rows are made from the cloud of the moment: its log (Sheet Row, User, Action, Status, Message) comes
// from the journal alone, every action in it, and no password ever reaches the journal.
TEST_F(JournalTest, SyncJournalWritesItsLogFromTheJournalAlone) {
    const std::vector<std::string> columns = {"Sheet Row", "User", "Action", "Email", "Password"};
    // The deleted user has no Sheet Row, Email or Password. The empty Sheet Row must come through
    // the journal as an empty cell.
    const SheetTable actions(
        columns,
        {{number(2), text("new@example.com"), text("create"), text("new@example.com"), text("Journal-Secret-1")},
         {number(5), text("moved@example.com"), text("update"), text("moved@example.com"), text("Journal-Secret-2")},
         {CellValue(), text("gone@example.com"), text("delete"), CellValue(), CellValue()}});
    const std::string syncLog = dir.file("Sync User Log.xlsx").string();
    BatchFiles files;
    // No workbook is created at this path, so a recovery that tried to read it would fail.
    files.inputPath = dir.file("roster.xlsx").string(); // never read again
    files.prepared = &actions;
    {
        Journal journal;
        // Names the rows in the journal before the first is sent. That is how the recovered log
        // can show the user and action of row 2, which never went out.
        openBatchJournal(journal, syncActionsBatch(), files, syncLog, actions, {});
        journal.sent(0);
        journal.outcome(0, "Success", "Success");
        journal.sent(1);
    }
    const std::string syncJournal = journalPath(syncLog);
    const std::string bytes = readFile(syncJournal);
    // The text searched for is the part both passwords share, so one search covers both rows.
    EXPECT_EQ(bytes.find("Journal-Secret"), std::string::npos) << bytes;

    const Recovery recovery = recoverJournal(syncJournal);
    ASSERT_EQ(recovery.outcome, Recovery::Outcome::Written);
    EXPECT_NE(recovery.text.find("1 succeeded, 0 failed, 1 sent without an answer, 1 not sent; the log gets no "
                                 "sheet Undo"),
              std::string::npos)
        << recovery.text;
    EXPECT_FALSE(fs::exists(syncJournal));
    EXPECT_EQ(readSheetNames(syncLog), std::vector<std::string>{kSyncSheet});
    const SheetTable written = readSheet(syncLog, kSyncSheet);
    EXPECT_EQ(written.columnNames(), kActionLogColumns);
    const std::vector<std::vector<std::string>> expected = {
        {"2", "new@example.com", "create", "Success", "Success"},
        {"5", "moved@example.com", "update", "Failed", kSentWithoutAnswer},
        {"", "gone@example.com", "delete", "Not sent", "Not sent: the program stopped before this row"}};
    ASSERT_EQ(written.rowCount(), expected.size());
    for (std::size_t row = 0; row < expected.size(); ++row) {
        SCOPED_TRACE(row);
        for (std::size_t column = 0; column < kActionLogColumns.size(); ++column) {
            // Cells are taken by position, so the order of the columns is checked too. An empty
            // cell is compared as an empty string.
            const CellValue &cell = written.rows()[row][column];
            EXPECT_EQ(cell.isEmpty() ? std::string() : cell.cellText(), expected[row][column])
                << kActionLogColumns[column];
        }
    }
    // The journal keeps the sheet row as text, yet the log must hold a number again, as the table
    // of actions did.
    EXPECT_EQ(written.rows()[0][0].kind(), CellValue::Kind::Number);
}

// Journals of retries and syncs that another program, an edit or damage made are refused with their reason and
// kept as they were.
TEST_F(JournalTest, HostileRetryAndSyncJournalsAreRefusedAndKept) {
    const std::string syncLog = dir.file("Sync User Log.xlsx").string();
    const std::string syncJournal = journalPath(syncLog);
    // The extra text goes in just before the closing brace. An empty one leaves out the kind, and
    // the head then reads as that of a batch whose sheet can be read again.
    const auto syncHead = [](const std::string &extra = R"(,"kind":"actions")") {
        return line(R"({"journal":1,"operation":"Sync Users","input":"roster.xlsx","sheet":"SyncUsers","rows":2,)"
                    R"("digest":"d","started":"s","log":"Sync User Log.xlsx")" +
                    extra + "}");
    };
    // Names one row of the sync. The sheet row is a JSON string here, which is why the case giving
    // it as a number is refused.
    const auto label = [](int row, const std::string &user = "a@example.com") {
        return line(R"({"label":)" + std::to_string(row) + R"(,"sheetRow":"2","user":")" + user +
                    R"(","action":"create"})");
    };
    const std::string labels = label(0) + label(1);
    const std::string sent0 = line(R"({"sent":0})");
    const std::string done0 = line(R"({"row":0,"status":"Success","message":"Success"})");
    // The bytes are made in advance, as these cases need no links, owners or special files. The
    // journal member chooses which of the two paths they are written to.
    struct Case {
        const char *name;
        std::string journal; // of the sync's log, else of the batch's
        std::string bytes;
        const char *reason;
    };
    // A sync of two rows may have seven lines: the head, two names, and a sent line and an outcome
    // for each row. The case with too many adds an eighth. The name of 40000 characters exceeds
    // the 32,767 that a cell can hold.
    const std::vector<Case> cases = {
        {"a kind of its own", path,
         head(R"({"journal":1,"operation":"Delete Users","input":"x","sheet":"DeleteUser",)"
              R"("rows":4,"digest":"d","started":"s","log":"Delete User Log.xlsx",)"
              R"("kind":"later"})"),
         "kind of journal this program does not write"},
        {"a kind of another type", syncJournal, syncHead(R"(,"kind":["actions"])"),
         "kind of journal this program does not write"},
        {"a sync's rows as a sheet to read again", syncJournal, syncHead("") + sent0, "names no batch"},
        {"a sync as a retry", syncJournal, syncHead(R"(,"kind":"retry")") + sent0, "names no batch"},
        {"a batch's sheet as rows made by code", path,
         head(R"({"journal":1,"operation":"Delete Users","input":"x","sheet":"DeleteUser","rows":4,"digest":"d",)"
              R"("started":"s","log":"Delete User Log.xlsx","kind":"actions"})"),
         "names no batch"},
        {"a name in a sheet's journal", path, head() + line(R"({"label":0,"sheetRow":"","user":"u","action":"x"})"),
         "names a row out of turn"},
        {"names out of turn", syncJournal, syncHead() + label(1) + label(0), "names a row out of turn"},
        {"a name past the rows", syncJournal, syncHead() + labels + label(2), "names a row out of turn"},
        {"a row sent before every row is named", syncJournal, syncHead() + label(0) + sent0,
         "comes before every row of the batch is named"},
        {"a name of another type", syncJournal,
         syncHead() + line(R"({"label":0,"sheetRow":2,"user":"a","action":"create"})") + label(1),
         "without its sheetRow"},
        {"a name without its action", syncJournal, syncHead() + line(R"({"label":0,"sheetRow":"2","user":"a"})"),
         "without its action"},
        {"a name longer than a cell holds", syncJournal, syncHead() + label(0, std::string(40000, 'u')) + label(1),
         "without its user as a cell holds it"},
        {"more lines than its rows can have", syncJournal,
         syncHead() + labels + sent0 + done0 + line(R"({"sent":1})") +
             line(R"({"row":1,"status":"Success","message":"Success"})") + sent0,
         "more lines than its 2 rows"},
        {"a row sent twice", syncJournal, syncHead() + labels + sent0 + sent0, "a second time"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(c.journal);
        writeFile(c.journal, c.bytes);
        try {
            recoverJournal(c.journal);
            ADD_FAILURE() << "recovered";
        } catch (const std::exception &error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("kept"), std::string::npos) << error.what();
        }
        EXPECT_EQ(readFile(c.journal), c.bytes);
        EXPECT_FALSE(fs::exists(log));
        EXPECT_FALSE(fs::exists(syncLog));
        // The cases switch between two journals in one folder, so each cleans up before the next
        // checks that neither log exists.
        fs::remove(c.journal);
        fs::remove(syncLog);
    }

    // Killed as the names were written, nothing was sent: every row it names "Not sent", the rest empty.
    writeFile(syncJournal, syncHead() + label(0) + R"({"label":1,"sheetRow":"3","us)");
    // The second name is cut short and dropped, leaving row 1 unnamed. This is accepted because no
    // sent line follows; with one, it would be the refused case of a row sent before every row is
    // named.
    const Recovery torn = recoverJournal(syncJournal);
    ASSERT_EQ(torn.outcome, Recovery::Outcome::Written);
    const SheetTable written = readSheet(syncLog, kSyncSheet);
    // The number of rows comes from the head, so the row that lost its name still has its place in
    // the log.
    ASSERT_EQ(written.rowCount(), 2u);
    EXPECT_EQ(written.cell("User", 0).cellText(), "a@example.com");
    EXPECT_TRUE(written.cell("User", 1).isEmpty());
    EXPECT_EQ(written.cell("Status", 0).cellText(), "Not sent");
    EXPECT_EQ(written.cell("Status", 1).cellText(), "Not sent");
}

} // namespace
