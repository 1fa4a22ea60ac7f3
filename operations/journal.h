// A journal of every row of a batch beside its log, written while the batch runs, so that a batch that dies (kill
// -9, a crash, a power loss) still leaves the record of which rows went out and how they ended; and the reading of
// such a journal back into the log workbook.
#pragma once

#include "workbook/sheettable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The Message of a row whose request went out but whose answer never reached the journal.
inline constexpr const char kSentWithoutAnswer[] =
    "Sent; the program stopped before the answer came: check this user in the cloud";

// A line of a journal longer than this is damage (a Message holds at most 32,767 characters, escaped).
inline constexpr std::size_t kMaxJournalLine = 1 << 20;

// What a journal's rows are: the rows of an input sheet, the rows of an earlier log sent again (which recover reads
// again, as the batch did, and merges back into that log), or rows made by code (a sync's actions), which nothing
// can make again: their journal names each one as its log shows it.
enum class JournalKind { Sheet, Retry, Actions };

// The batch a journal belongs to.
struct JournalIdentity {
    std::string operation; // the batch's title, "Create Users"
    std::string inputPath; // the input workbook, absolute (of a retry the log it sends again)
    std::string sheet;     // its input sheet (of a retry the log's sheet)
    std::size_t rows = 0;
    std::string digest;  // sheetDigest of the input sheet as the batch read it
    std::string started; // when the batch started, UTC, "2026-12-19T19:30:01Z"
    JournalKind kind = JournalKind::Sheet;
};

// A row made by code as its log shows it besides its outcome (never a password).
struct JournalRowLabel {
    std::string sheetRow; // of the roster, empty for a cloud user the roster lacks
    std::string user;
    std::string action;
};

// The log of a sync's run that recover writes: these columns, without the sheet Undo.
inline const std::vector<std::string> kActionLogColumns = {"Sheet Row", "User", "Action", "Status", "Message"};

struct BatchKind;
using BatchParameters = BatchKind;
struct BatchFiles;
class Journal;

// The identity of a batch's input: its title and sheet, the input's absolute path, and the sheet's rows and digest.
JournalIdentity batchJournalIdentity(const BatchParameters &parameters, const std::string &inputPath,
                                     const SheetTable &sheet);

// Opens the journal of a batch as runBatch sends it: of its input sheet, of the rows of an earlier log it sends
// again (files.retry), or of rows made by code (files.prepared), each of them named in the journal before anything
// is sent. Throws as Journal::open does.
void openBatchJournal(Journal &journal, const BatchParameters &parameters, const BatchFiles &files,
                      const std::string &logPath, const SheetTable &sheet,
                      std::function<void(const std::string &)> warn);

// SHA-256 of the sheet's column names and of every cell's kind and text, in hexadecimal.
std::string sheetDigest(const SheetTable &sheet);

// ".NAME.journal" beside the log workbook, NAME being its file name.
std::string journalPath(const std::string &logPath);
// True when a journal for this log is there (in whatever shape): an earlier batch did not finish.
bool journalPending(const std::string &logPath);

// The journal of one running batch. Lines go to the file as they come and are forced to the disk by a thread of
// its own, within about a quarter of a second and at the end. A journal made with the default constructor writes
// nothing (the benchmark's batch without it).
class Journal {
public:
    Journal();
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // Makes the journal beside the log (never over one that is there) and writes its identity through to the
    // disk, with `labels` (one per row, for JournalKind::Actions). Throws WorkbookError naming the file and why; an
    // earlier journal there asks for `tessaron recover`. `warn` hears, once, when a later line could not be written.
    void open(const std::string &logPath, const JournalIdentity &identity,
              std::function<void(const std::string &)> warn, const std::vector<JournalRowLabel> &labels = {});
    // The row's request is about to go out.
    void sent(std::size_t row);
    // The row's outcome, as the log will show it (the Message masked already).
    void outcome(std::size_t row, const std::string &status, const std::string &message);
    // The log (or its CSV record) holds every row now: the journal goes.
    void remove();

private:
    struct Writer;
    std::unique_ptr<Writer> m_writer;
};

// A pending journal as read back.
struct PendingJournal {
    enum class RowState { NotSent, Sent, Settled };
    std::string path;    // the journal
    std::string logPath; // the log workbook it is for
    JournalIdentity identity;
    std::vector<RowState> states;
    std::vector<std::string> statuses, messages; // of the settled rows
    std::vector<JournalRowLabel> labels;         // JournalKind::Actions: every row, as its log shows it
    std::size_t succeeded = 0, failed = 0, sentWithoutAnswer = 0, notSent = 0;
    bool tornLineDropped = false; // the last line was cut short (a power loss) and is not counted
};

// Reads a journal: refuses a link, anything but a regular file, one of another user or one that others may read,
// a line past kMaxJournalLine, a damaged line (but for a torn last one, which is dropped), more lines than its rows
// can have, and anything its first line does not allow. Throws OperationError saying which and where.
// What a journal's names and messages may take, together, once read: what a workbook read may take.
inline constexpr std::uint64_t kJournalKeptBytes = std::uint64_t(1) << 30;
PendingJournal readJournal(const std::string &path, std::uint64_t keptBytes = kJournalKeptBytes);

// Writes the log workbook of a pending journal: the input sheet, read again and found as the batch read it, with
// each row's outcome; a row sent without a recorded answer "Failed" with kSentWithoutAnswer, the rest "Not sent".
// A retry's outcomes go back into the log it sent again, read again and found as the retry read it, its rows not
// sent keeping their earlier outcome; a sync's rows are written as the journal names them (kActionLogColumns,
// without the sheet Undo). Then removes the journal. Throws OperationError or WorkbookError, the journal kept, when the
// input is gone or has changed or the log cannot be written.
void writeRecoveredLog(const PendingJournal &journal);

// The journals in a folder (".*.journal"), by name.
std::vector<std::string> findJournals(const std::string &folder);

// What recoverJournal did.
struct Recovery {
    enum class Outcome {
        Written,  // the log is written, the journal gone
        Declined, // `confirm` said no; the journal is kept
        Running,  // its log is locked by a batch still running: its journal is no leftover
        Gone,     // the journal went meanwhile (its batch finished)
    };
    Outcome outcome = Outcome::Written;
    std::string text; // for Written and Declined the counts (pendingJournalText), for Running who holds the log
    PendingJournal journal;
};

// The one way both front ends recover a journal: takes the lock of its log, reads the journal, asks `confirm` when
// given, and writes the log (writeRecoveredLog). Throws as readJournal and writeRecoveredLog do, the journal kept.
Recovery recoverJournal(const std::string &path, const std::function<bool(const PendingJournal &)> &confirm = {});

// "Create Users started 2026-12-19T19:30:01Z: 3 succeeded, 1 failed, 2 sent without an answer, 94 not sent".
std::string pendingJournalText(const PendingJournal &journal);
