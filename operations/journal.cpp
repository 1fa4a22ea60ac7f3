// A journal of every row of a batch beside its log, and the reading of it back into the log workbook.
#include "operations/journal.h"

#include "operations/batchsteps.h"
#include "operations/operationcore.h"
#include "operations/operationerror.h"
#include "operations/retry.h"
#include "operations/sync.h"
#include "operations/targetlock.h"
#include "platform/files.h"
#include "platform/journalfile.h"
#include "text/counts.h"
#include "workbook/workbookerror.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Records a batch's progress as checksummed JSON lines while it runs, and turns what a stopped
// batch left behind into its log workbook. Journal::open writes a first line naming the batch, its
// sheet and that sheet's digest; sent and outcome then append a line each per row, and a second
// thread forces them to the disk. recoverJournal locks the log, readJournal replays the lines into
// one state per row, and writeRecoveredLog joins those outcomes to the rows, deleting the journal
// only after the log is written. readIdentity refuses a first line whose version differs from this
// number.
constexpr int kJournalVersion = 1;
// Lines are forced to the disk at most this often, so that a batch of fast answers does not wait on the disk.
constexpr auto kSyncPause = std::chrono::milliseconds(250);
// What a journal's first line may say its rows are: what one sheet holds below its header row.
constexpr std::size_t kMaxRows = 1048575;
// What one cell holds; a row's label longer than that is damage.
constexpr std::size_t kMaxLabel = 32767;

// A Sheet journal has no word: open leaves "kind" out of its first line, and readIdentity then
// leaves the kind at its default. The two words are stored on disk, so changing one makes journals
// already written unreadable.
const char *kindWord(JournalKind kind) {
    return kind == JournalKind::Retry ? "retry" : kind == JournalKind::Actions ? "actions" : "";
}

// CRC-32 as eight lower-case hex digits, padded with zeros; "123456789" gives "cbf43926".
// checkedText counts on that fixed width to find where the JSON ends. The buffer holds the eight
// digits and the closing null.
std::string checksum(const std::string &text) {
    const auto crc = crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(text.data()), text.size());
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(crc));
    return hex;
}

// One line: the JSON object, a tab and the checksum of the JSON text, so that a line cut short or half written by a
// power loss is known for what it is.
std::string journalLine(const nlohmann::ordered_json &value) {
    // The dump is compact and JSON escapes line breaks and tabs inside strings, so the text holds
    // no raw one and the tab added after it is the last on the line. With the replace handler, a
    // message that is not valid UTF-8 gets replacement characters; the default handler would throw
    // in the middle of a batch.
    const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return text + "\t" + checksum(text) + "\n";
}

// "2026-12-19T19:30:01Z".
std::string utcNow() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto days = floor<std::chrono::duration<long long, std::ratio<86400>>>(now);
    // Both floors round down, so the seconds of the day stay within 0 to 86399 even for a clock
    // set before 1970.
    long long secondsOfDay = (now - days).count();
    // Civil date from days since 1970 (H. Hinnant's algorithm).
    long long z = days.time_since_epoch().count() + 719468;
    // An era is 400 years, or 146097 days, counted from 1 March of year 0. The subtraction makes
    // the division round down for negative z, where C++ would round towards zero.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // The corrections take out the leap days before dividing by 365. For 1970-01-01, z is 719468,
    // era 4 and doe 135080, which gives yoe (135080 - 92 + 3 - 0) / 365 = 369.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the end of the year. Continuing
    // 1970-01-01: doy is 306, mp 1532 / 153 = 10, day 306 - 306 + 1 = 1 and month 10 - 9 = 1.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year that began the March before, so they add one: 369 +
    // 1600 + 1 = 1970.
    const long long year = yoe + era * 400 + (month <= 2);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year, month, day,
                  secondsOfDay / 3600, secondsOfDay / 60 % 60, secondsOfDay % 60);
    return text;
}

// The batch a journal names, or null: a sheet's or a retry's is one of the three batches (a retry's sheet that of
// their log), rows made by code are a sync's.
const BatchParameters *journalBatch(const JournalIdentity &identity) {
    const bool actions = identity.kind == JournalKind::Actions;
    for (const BatchParameters *batch :
         {&createUsersBatch(), &updateUsersBatch(), &deleteUsersBatch(), &syncActionsBatch(), &syncUndoBatch()}) {
        const bool sync = batch == &syncActionsBatch() || batch == &syncUndoBatch();
        const std::string &sheet = identity.kind == JournalKind::Retry ? batch->logSheet : batch->inputSheet;
        // Title, sheet name and kind must agree together: an Actions journal can match only the
        // two sync batches, a Sheet or Retry journal only the other three. readJournal refuses a
        // journal for which this finds nothing.
        if (batch->title == identity.operation && sheet == identity.sheet && sync == actions)
            return batch;
    }
    return nullptr;
}

// "logs/out.xlsx" gives "logs"; a bare "out.xlsx" has an empty parent and gives ".", so that
// syncFolder gets a folder it can name.
std::string folderOf(const std::string &path) {
    const fs::path folder = fs::u8path(path).parent_path();
    return folder.empty() ? "." : folder.u8string();
}

} // namespace

// SHA-256, in hex, of the column names and of each cell's kind and text in row order; the sheet's
// own name is not part of it. writeRecoveredLog compares it with the recorded digest, so a change
// to this stream makes journals already on disk fail that comparison.
std::string sheetDigest(const SheetTable &sheet) {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        throw OperationError("The digest of the sheet could not be made");
    }
    // Every piece with its length before it, so that no two sheets give the same stream.
    const auto add = [context](char kind, const std::string &text) {
        // A column named "User" enters the stream as "C4:User". Without the length, the columns
        // "ab", "c" and "a", "bc" could not be told apart by their text alone.
        const std::string head = kind + std::to_string(text.size()) + ":";
        EVP_DigestUpdate(context, head.data(), head.size());
        EVP_DigestUpdate(context, text.data(), text.size());
    };
    for (const std::string &name : sheet.columnNames())
        add('C', name);
    for (const SheetTable::Row &row : sheet.rows()) {
        // An empty piece, "R0:", marks where each row begins, so the same cells split differently
        // into rows give another digest.
        add('R', {});
        // The kind goes in as a digit, so cells with equal text but different kinds differ. The
        // digit is the enumerator's value: reordering the kinds changes the digests.
        for (const CellValue &cell : row)
            add(static_cast<char>('0' + static_cast<int>(cell.kind())), cell.cellText());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Describes a batch that reads its rows from a sheet; openBatchJournal adjusts the result for the
// other kinds. The start time stays empty here, and open then fills in the current time.
JournalIdentity batchJournalIdentity(const BatchParameters &parameters, const std::string &inputPath,
                                     const SheetTable &sheet) {
    std::error_code ignored;
    // The path is stored as absolute because recover may run from another folder. If it cannot be
    // made absolute, the path is kept as it was given.
    const fs::path absolute = fs::absolute(fs::u8path(inputPath), ignored);
    return {parameters.title,      absolute.empty() ? inputPath : absolute.u8string(),
            parameters.inputSheet, sheet.rowCount(),
            sheetDigest(sheet),    {}};
}

void openBatchJournal(Journal &journal, const BatchParameters &parameters, const BatchFiles &files,
                      const std::string &logPath, const SheetTable &sheet,
                      std::function<void(const std::string &)> warn) {
    // In a retry the digest covers the whole log, while the row count is that of the rows being
    // sent again. writeRecoveredLog checks both against the log it reads back.
    if (files.retry) {
        // The log is read again by recover: its identity is that of the log as the retry read it.
        JournalIdentity identity = batchJournalIdentity(parameters, logPath, files.retry->log());
        identity.sheet = parameters.logSheet;
        identity.rows = sheet.rowCount();
        identity.kind = JournalKind::Retry;
        return journal.open(logPath, identity, std::move(warn));
    }
    // Rows that come straight from a workbook need no labels: recover can read them again from the
    // input sheet.
    if (!files.prepared)
        return journal.open(logPath, batchJournalIdentity(parameters, files.inputPath, sheet), std::move(warn));
    JournalIdentity identity = batchJournalIdentity(parameters, files.inputPath, sheet);
    identity.kind = JournalKind::Actions;
    // Prepared rows exist in no workbook that recover could read, so what names each of them goes
    // into the journal itself. A column the sheet lacks gives an empty label.
    std::vector<JournalRowLabel> labels;
    labels.reserve(sheet.rowCount());
    const auto cellText = [&sheet](const char *column, std::size_t row) {
        // An empty cell stays empty (its text would be "nan").
        return sheet.hasColumn(column) && !sheet.cell(column, row).isEmpty() ? sheet.cell(column, row).cellText()
                                                                             : std::string();
    };
    for (std::size_t row = 0; row < sheet.rowCount(); ++row)
        labels.push_back({cellText("Sheet Row", row), cellText("User", row), cellText("Action", row)});
    journal.open(logPath, identity, std::move(warn), labels);
}

// "logs/out.xlsx" gives "logs/.out.xlsx.journal". logPathOf turns the name back and findJournals
// looks for its form, so the three must change together.
std::string journalPath(const std::string &logPath) {
    const fs::path path = fs::u8path(logPath);
    return (path.parent_path() / fs::u8path("." + path.filename().u8string() + ".journal")).u8string();
}

// Only a clear "not found" counts as no journal. The link itself is looked at, so a link to
// nothing is pending, and so is a name whose status cannot be read.
bool journalPending(const std::string &logPath) {
    std::error_code ignored;
    return fs::symlink_status(fs::u8path(journalPath(logPath)), ignored).type() != fs::file_type::not_found;
}

// Belongs to the batch's thread, which appends lines, and shares its file with the syncer thread,
// which only forces them to the disk. The syncer keeps a plain pointer to this object, so the
// object must stay at its address and stop must join the thread before it is destroyed.
struct Journal::Writer {
    platform::PrivateFile file;
    std::string path;
    std::function<void(const std::string &)> warn;
    // Set by Journal::sent, and decides in the destructor whether the file is kept for recover or
    // erased.
    bool anySent = false;
    bool warned = false;

    std::mutex mutex; // guards what follows, shared with the thread that forces lines to the disk
    std::condition_variable wake;
    // True when a line was appended after the latest round of forcing began.
    bool pending = false;
    bool stopping = false;
    int failure = 0; // the first error of a write or of forcing to the disk
    std::thread syncer;

    // Returns only when stopping is set and nothing is pending, so lines written just before stop
    // still get their round.
    void syncLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return pending || stopping; });
            if (!pending)
                return;
            // Cleared before the sync, not after: a line appended while the sync runs sets it
            // again and gets a round of its own. Clearing it afterwards could lose that line's
            // request.
            pending = false;
            // The lock is released while the disk works, so that write does not wait for it.
            lock.unlock();
            const int error = file.sync();
            lock.lock();
            if (error && !failure)
                failure = error;
            // The pause ends early only for stopping; lines arriving meanwhile just set pending.
            // Ten lines within 250 ms therefore share the next round instead of costing ten.
            wake.wait_for(lock, kSyncPause, [this] { return stopping; });
        }
    }

    void write(const nlohmann::ordered_json &value) {
        const std::string line = journalLine(value);
        // The append comes before pending is set. The other way round, the syncer could clear
        // pending and sync before the line was in the file.
        const int error = file.append(line.data(), line.size());
        int seen = 0;
        bool wasPending = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (error && !failure)
                failure = error;
            // Copied under the lock so that warn can be called without holding it. An error met by
            // the syncer thread reaches the user this way too, at the next line written.
            seen = failure;
            wasPending = pending;
            pending = true;
        }
        // Woken once per round of forcing, not once per line.
        if (!wasPending)
            wake.notify_one();
        // Told on the batch's own thread, once: the batch goes on, its log at the end holds every row.
        if (seen && !warned && warn) {
            warned = true;
            warn("The journal " + path + " could not be written (" + platform::errorText(seen) +
                 "); should the program stop now, the rows from here on are not in it");
        }
    }

    // Forces the last lines to the disk and closes the file.
    void stop() {
        // There is no thread when open failed before starting it, or when stop has run already;
        // with the check of the open file below, this lets stop be called twice.
        if (syncer.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Set under the mutex, so the syncer cannot test its condition, miss the change
                // and then sleep through the notification.
                stopping = true;
            }
            wake.notify_one();
            // Joined before the file is closed, since the thread may be in the middle of a sync on
            // it.
            syncer.join();
        }
        if (file.isOpen()) {
            file.sync();
            file.close();
        }
    }

    // The folder is synced after the removal so that a power loss does not bring the name back: a
    // journal found there makes the next open for the same log refuse.
    void erase() {
        stop();
        std::error_code ignored;
        fs::remove(fs::u8path(path), ignored);
        platform::syncFolder(folderOf(path));
    }
};

Journal::Journal() = default;

// A journal still open here was not taken away by remove. If a row was sent, the file stays on the
// disk for recover.
Journal::~Journal() {
    if (!m_writer)
        return;
    // A journal without a row sent holds nothing to recover.
    if (!m_writer->anySent)
        m_writer->erase();
    else
        m_writer->stop();
}

// Throws before any row has gone out, so a failure here means that nothing was sent. m_writer is
// set last: until then the journal counts as closed, and sent and outcome do nothing.
void Journal::open(const std::string &logPath, const JournalIdentity &identity,
                   std::function<void(const std::string &)> warn, const std::vector<JournalRowLabel> &labels) {
    auto writer = std::make_unique<Writer>();
    writer->path = journalPath(logPath);
    writer->warn = std::move(warn);
    const std::string refused = "Nothing was sent: the journal " + writer->path + " ";
    if (const int error = writer->file.create(writer->path)) {
        // Tells an earlier batch's journal, which must be recovered first, from other causes such
        // as a folder that cannot be written to.
        if (journalPending(logPath))
            throw WorkbookError(refused + "of an earlier batch is still there. Run \"tessaron recover\" in its folder "
                                          "(or start the window there) to write that batch's log first");
        throw WorkbookError(refused + "could not be made: " + platform::errorText(error));
    }
    // readIdentity finds these members by name. The log is stored as a bare file name, so the
    // folder may be moved between the batch and the recovery.
    nlohmann::ordered_json head = {{"journal", kJournalVersion},
                                   {"operation", identity.operation},
                                   {"input", identity.inputPath},
                                   {"sheet", identity.sheet},
                                   {"rows", identity.rows},
                                   {"digest", identity.digest},
                                   {"started", identity.started.empty() ? utcNow() : identity.started},
                                   {"log", fs::u8path(logPath).filename().u8string()}};
    if (identity.kind != JournalKind::Sheet)
        head["kind"] = kindWord(identity.kind);
    // The rows made by code are named before the first of them goes out, all in one write.
    std::string line = journalLine(head);
    // Labels count from 0 in row order; readJournal refuses one that is out of turn.
    for (std::size_t row = 0; row < labels.size(); ++row)
        line += journalLine({{"label", row},
                             {"sheetRow", labels[row].sheetRow},
                             {"user", labels[row].user},
                             {"action", labels[row].action}});
    // Each step runs only if the one before it succeeded. The file's content and then its folder
    // entry are forced to the disk, so the journal outlasts a power loss before the first row is
    // sent.
    int error = writer->file.append(line.data(), line.size());
    if (!error)
        error = writer->file.sync();
    if (!error)
        error = platform::syncFolder(folderOf(writer->path));
    if (error) {
        // The half-made file is removed, or it would block the next try as an earlier batch's
        // journal. No thread runs yet, so the stop inside erase has only the file to close.
        writer->erase();
        throw WorkbookError(refused + "could not be written: " + platform::errorText(error));
    }
    // Moving the unique_ptr below does not move the Writer it owns, so the thread's pointer stays
    // valid.
    Writer *raw = writer.get();
    writer->syncer = std::thread([raw] { raw->syncLoop(); });
    m_writer = std::move(writer);
}

// Belongs before the row's request goes out: a row with this line but no outcome is reported as
// sent without an answer. Rows count from 0, and readJournal accepts one such line per row.
void Journal::sent(std::size_t row) {
    if (!m_writer)
        return;
    // Set even if the write then fails, so the destructor keeps the file once a row was due to go
    // out.
    m_writer->anySent = true;
    m_writer->write({{"sent", row}});
}

// Must follow sent for the same row, once, with the status "Success", "Failed" or "Not sent".
// readJournal refuses the whole journal otherwise.
void Journal::outcome(std::size_t row, const std::string &status, const std::string &message) {
    if (m_writer)
        m_writer->write({{"row", row}, {"status", status}, {"message", message}});
}

// Afterwards nothing is left to recover from, so the log workbook must already be in place. Later
// calls of sent and outcome do nothing.
void Journal::remove() {
    if (m_writer)
        m_writer->erase();
    m_writer.reset();
}

namespace {

// One line of a journal without its checksum, or nothing when the checksum does not match.
std::optional<std::string> checkedText(const std::string &line) {
    const std::size_t tab = line.rfind('\t');
    // Nine is the tab and the eight digits: in a line of 100 characters the tab must stand at
    // index 91. The line end has been taken off before this.
    if (tab == std::string::npos || line.size() - tab != 9)
        return std::nullopt;
    std::string text = line.substr(0, tab);
    if (checksum(text) != line.substr(tab + 1))
        return std::nullopt;
    return text;
}

// Turns the first line into an identity and throws for a missing or mistyped member, so
// readJournal can rely on each field. The log's name is handed out separately, to be compared with
// the journal's own name.
JournalIdentity readIdentity(const nlohmann::json &head, const std::string &path, std::string &logName) {
    const auto text = [&](const char *name) {
        const auto found = head.find(name);
        if (found == head.end() || !found->is_string())
            throw OperationError("The journal " + path + " was not read: its first line has no " + name +
                                 "; it is kept as it is");
        return found->get<std::string>();
    };
    const auto version = head.find("journal");
    if (version == head.end() || !version->is_number_integer() || version->get<int>() != kJournalVersion)
        throw OperationError("The journal " + path +
                             " was not read: its first line is not that of a journal of "
                             "this program; it is kept as it is");
    JournalIdentity identity;
    identity.operation = text("operation");
    identity.inputPath = text("input");
    identity.sheet = text("sheet");
    identity.digest = text("digest");
    identity.started = text("started");
    logName = text("log");
    const auto rows = head.find("rows");
    // The limit is checked before the count is used, because readJournal sizes three vectors by
    // it. A negative or fractional number is not unsigned and is refused as well.
    if (rows == head.end() || !rows->is_number_unsigned() || rows->get<std::uint64_t>() > kMaxRows)
        throw OperationError("The journal " + path + " was not read: its first line gives no row count of at most " +
                             std::to_string(kMaxRows) + "; it is kept as it is");
    identity.rows = rows->get<std::size_t>();
    if (const auto kind = head.find("kind"); kind != head.end()) {
        if (*kind == kindWord(JournalKind::Retry))
            identity.kind = JournalKind::Retry;
        else if (*kind == kindWord(JournalKind::Actions))
            identity.kind = JournalKind::Actions;
        else
            throw OperationError("The journal " + path +
                                 " was not read: its first line names a kind of journal this program does not "
                                 "write; it is kept as it is");
    }
    return identity;
}

} // namespace

namespace {

// The log a journal is for, from the journal's name.
std::string logPathOf(const std::string &path) {
    const std::string name = fs::u8path(path).filename().u8string();
    const std::string suffix = ".journal";
    // The name needs the dot, the suffix and at least one character between them.
    // ".out.xlsx.journal" has 17 characters, and 17 - 1 - 8 = 8 of them, from index 1, give
    // "out.xlsx".
    if (name.size() <= 1 + suffix.size() || name.front() != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        throw OperationError("The file " + path + " is no journal: its name is not .NAME.journal");
    return (fs::u8path(path).parent_path() / fs::u8path(name.substr(1, name.size() - 1 - suffix.size()))).u8string();
}

} // namespace

// Replays the journal line by line, taking each row from NotSent to Sent to Settled. A line that
// breaks this order, or the limits on size and count, throws and leaves the file untouched; only a
// bad last line is forgiven. keptBytes limits the labels and messages held in memory together.
PendingJournal readJournal(const std::string &path, std::uint64_t keptBytes) {
    PendingJournal journal;
    journal.path = path;
    journal.logPath = logPathOf(path);
    const std::string logName = fs::u8path(journal.logPath).filename().u8string();
    const std::string kept = "; it is kept as it is";
    const auto damaged = [&](const std::string &why) {
        return OperationError("The journal " + path + " was not read: " + why + kept);
    };

    platform::PrivateFile file;
    if (const auto why = file.openOwned(path))
        throw damaged(*why);

    std::string buffer;
    std::size_t lineNumber = 0;
    std::size_t badLine = 0; // a line whose checksum failed: damage unless it is the last
    bool haveHead = false;
    std::size_t lines = 0;
    std::uint64_t labelBytes = 0;
    std::uint64_t messageBytes = 0;
    const auto take = [&](const std::string &line) {
        ++lineNumber;
        // Reached only when another line follows the bad one, which shows that the bad one was not
        // simply cut short at the end.
        if (badLine)
            throw damaged("line " + std::to_string(badLine) + " is damaged");
        const std::optional<std::string> text = checkedText(line);
        if (!text) {
            badLine = lineNumber;
            return;
        }
        nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
        if (value.is_discarded() || !value.is_object())
            throw damaged("line " + std::to_string(lineNumber) + " is not a JSON object");
        if (!haveHead) {
            std::string recordedLog;
            journal.identity = readIdentity(value, path, recordedLog);
            // A journal renamed or copied beside another log would otherwise have its outcomes
            // written over that log.
            if (recordedLog != logName)
                throw damaged("it names the log " + recordedLog + ", not " + logName);
            if (!journalBatch(journal.identity))
                throw damaged("it names no batch of this program (" + journal.identity.operation + ", sheet " +
                              journal.identity.sheet + ")");
            journal.states.assign(journal.identity.rows, PendingJournal::RowState::NotSent);
            journal.statuses.assign(journal.identity.rows, {});
            journal.messages.assign(journal.identity.rows, {});
            haveHead = true;
            return;
        }
        const bool actions = journal.identity.kind == JournalKind::Actions;
        // A row has at most a sent line and an outcome, plus a label in an Actions journal: 10
        // rows allow 20 lines, or 30. The first line is not counted.
        if (++lines > (actions ? 3 : 2) * journal.identity.rows)
            throw damaged("it holds more lines than its " + std::to_string(journal.identity.rows) + " rows can have");
        const std::string where = "line " + std::to_string(lineNumber);
        if (value.contains("label")) {
            const auto row = value.find("label");
            // The label must equal the number of labels read so far, which rules out gaps, repeats
            // and any beyond the row count.
            if (!actions || !row->is_number_unsigned() || row->get<std::uint64_t>() != journal.labels.size() ||
                journal.labels.size() >= journal.identity.rows)
                throw damaged(where + " names a row out of turn");
            JournalRowLabel label;
            for (auto [member, cell] : {std::pair{"sheetRow", &label.sheetRow}, std::pair{"user", &label.user},
                                        std::pair{"action", &label.action}}) {
                const auto found = value.find(member);
                if (found == value.end() || !found->is_string() ||
                    found->get_ref<const std::string &>().size() > kMaxLabel)
                    throw damaged(where + " names a row without its " + member + " as a cell holds it");
                *cell = found->get<std::string>();
                labelBytes += cell->size();
            }
            // The names are kept to the end: within what a workbook read may take.
            if (labelBytes + messageBytes > keptBytes)
                throw damaged(where + ": its names and messages take more than " + std::to_string(keptBytes) +
                              " bytes");
            journal.labels.push_back(std::move(label));
            return;
        }
        // Rows made by code go out only once every one of them is named.
        if (actions && journal.labels.size() != journal.identity.rows)
            throw damaged(where + " comes before every row of the batch is named");
        // Gives the row a line names, below the batch's row count, so that it can index the
        // vectors directly.
        const auto rowOf = [&](const char *member) {
            const auto found = value.find(member);
            if (found == value.end() || !found->is_number_unsigned() ||
                found->get<std::uint64_t>() >= journal.identity.rows)
                throw damaged("line " + std::to_string(lineNumber) + " names no row of the batch");
            return found->get<std::size_t>();
        };
        if (value.contains("sent")) {
            const std::size_t row = rowOf("sent");
            if (journal.states[row] != PendingJournal::RowState::NotSent)
                throw damaged("line " + std::to_string(lineNumber) + " sends row " + std::to_string(row + 1) +
                              " a second time");
            journal.states[row] = PendingJournal::RowState::Sent;
            return;
        }
        const std::size_t row = rowOf("row");
        const auto status = value.find("status");
        const auto message = value.find("message");
        if (status == value.end() || !status->is_string() || message == value.end() || !message->is_string() ||
            (*status != "Success" && *status != "Failed" && *status != "Not sent"))
            throw damaged("line " + std::to_string(lineNumber) + " is no outcome of a row");
        // Refuses both an outcome without a sent line and a second outcome, since either leaves
        // the state other than Sent.
        if (journal.states[row] != PendingJournal::RowState::Sent)
            throw damaged("line " + std::to_string(lineNumber) + " gives row " + std::to_string(row + 1) +
                          " an outcome it was not sent for, or a second one");
        // The messages are kept to the end too: within what a workbook read may take, with the names.
        messageBytes += message->get_ref<const std::string &>().size();
        if (labelBytes + messageBytes > keptBytes)
            throw damaged("line " + std::to_string(lineNumber) + ": its names and messages take more than " +
                          std::to_string(keptBytes) + " bytes");
        journal.states[row] = PendingJournal::RowState::Settled;
        journal.statuses[row] = status->get<std::string>();
        journal.messages[row] = message->get<std::string>();
    };

    std::vector<char> chunk(1 << 16);
    for (;;) {
        int error = 0;
        const long long got = file.read(chunk.data(), chunk.size(), error);
        if (got < 0)
            throw damaged(platform::errorText(error));
        if (got == 0)
            break;
        buffer.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t at = 0;
        // One chunk may hold many lines, or only part of one. Whole lines are taken in turn, and
        // the unfinished rest stays in the buffer for the next chunk.
        for (std::size_t end; (end = buffer.find('\n', at)) != std::string::npos; at = end + 1) {
            // take has not counted this line yet, hence the number plus one in the message.
            if (end - at > kMaxJournalLine)
                throw damaged("line " + std::to_string(lineNumber + 1) + " is longer than " +
                              std::to_string(kMaxJournalLine >> 20) + " MiB");
            take(buffer.substr(at, end - at));
        }
        buffer.erase(0, at);
        // Stops a file without line ends from growing the buffer without limit.
        if (buffer.size() > kMaxJournalLine)
            throw damaged("line " + std::to_string(lineNumber + 1) + " is longer than " +
                          std::to_string(kMaxJournalLine >> 20) + " MiB");
    }
    // A last line without its line end, or with a failed checksum, was cut short as it was written: dropped.
    if (!buffer.empty()) {
        // Text after the bad line means that the bad line was not the last one.
        if (badLine)
            throw damaged("line " + std::to_string(badLine) + " is damaged");
        journal.tornLineDropped = true;
    }
    if (badLine)
        journal.tornLineDropped = true;
    // Covers an empty file and one whose first line was cut short: without that line there is no
    // batch to match the rows to.
    if (!haveHead)
        throw damaged("it holds no complete first line");

    // Each row adds to exactly one counter, so the four sum to the row count. A row settled as
    // "Not sent" counts together with rows that have no line at all.
    for (std::size_t row = 0; row < journal.identity.rows; ++row) {
        switch (journal.states[row]) {
        case PendingJournal::RowState::Settled:
            ++(journal.statuses[row] == "Success"  ? journal.succeeded
               : journal.statuses[row] == "Failed" ? journal.failed
                                                   : journal.notSent);
            break;
        case PendingJournal::RowState::Sent:
            ++journal.sentWithoutAnswer;
            break;
        case PendingJournal::RowState::NotSent:
            ++journal.notSent;
            break;
        }
    }
    return journal;
}

namespace {

// Each row's Status and Message as recover writes them.
void recoveredOutcomes(const PendingJournal &journal, std::vector<std::string> &statuses,
                       std::vector<std::string> &messages) {
    const std::size_t rows = journal.identity.rows;
    statuses.assign(rows, {});
    messages.assign(rows, {});
    for (std::size_t row = 0; row < rows; ++row) {
        switch (journal.states[row]) {
        case PendingJournal::RowState::Settled:
            statuses[row] = journal.statuses[row];
            messages[row] = journal.messages[row];
            break;
        case PendingJournal::RowState::Sent:
            // The journal cannot tell whether the request took effect, so the row is shown as
            // failed, with a message that says why.
            statuses[row] = "Failed";
            messages[row] = kSentWithoutAnswer;
            break;
        case PendingJournal::RowState::NotSent:
            statuses[row] = kNotSent;
            messages[row] = "Not sent: the program stopped before this row";
            break;
        }
    }
}

// The log of rows made by code, from their names in the journal: a sheet row as the number it was.
SheetTable actionLog(const PendingJournal &journal, const std::vector<std::string> &statuses,
                     const std::vector<std::string> &messages) {
    std::vector<SheetTable::Row> rows;
    rows.reserve(journal.identity.rows);
    for (std::size_t row = 0; row < journal.identity.rows; ++row) {
        // The labels may be fewer than the rows if the journal was cut short before the first row
        // was sent; such rows get empty cells for their names.
        const JournalRowLabel label = row < journal.labels.size() ? journal.labels[row] : JournalRowLabel{};
        // At most nine characters, digits only, so std::stod cannot throw and the number is exact:
        // "12" becomes the number 12, while "12a" stays text.
        const bool number = !label.sheetRow.empty() && label.sheetRow.size() <= 9 &&
                            label.sheetRow.find_first_not_of("0123456789") == std::string::npos;
        const auto cell = [](const std::string &text) {
            return text.empty() ? CellValue() : CellValue::fromText(text);
        };
        // The order of the cells must be that of kActionLogColumns.
        rows.push_back({number ? CellValue::fromNumber(std::stod(label.sheetRow)) : cell(label.sheetRow),
                        cell(label.user), cell(label.action), CellValue::fromText(statuses[row]),
                        CellValue::fromText(messages[row])});
    }
    return SheetTable(kActionLogColumns, std::move(rows), journal.identity.sheet);
}

} // namespace

// Rebuilds the log from the source its kind allows: the labels in the journal, the log being
// retried, or the input sheet. Every failure throws before the journal is removed, so recover can
// be run again.
void writeRecoveredLog(const PendingJournal &journal) {
    const JournalIdentity &identity = journal.identity;
    const BatchParameters *batch = journalBatch(identity);
    if (!batch)
        throw OperationError("The journal " + journal.path + " names no batch of this program");
    const std::string kept = "; the journal " + journal.path + " is kept";
    const std::string changed =
        " has changed since the batch read it" + kept + ". Put the workbook back as it was and run recover again";
    std::vector<std::string> statuses, messages;
    recoveredOutcomes(journal, statuses, messages);
    const auto write = [&](const std::function<void()> &writeLog) {
        try {
            writeLog();
        } catch (const std::exception &error) {
            throw WorkbookError(std::string(error.what()) + kept);
        }
    };
    if (identity.kind == JournalKind::Actions) {
        const SheetTable log = actionLog(journal, statuses, messages);
        write([&] { writeSheet(log, journal.logPath, identity.sheet, logWorkbookOptions()); });
    } else if (identity.kind == JournalKind::Retry) {
        // The log sent again is read as the retry read it; the rows it did not send keep their earlier outcome.
        std::optional<RetryRows> retry;
        try {
            retry.emplace(*batch, journal.logPath, std::string(), false);
        } catch (const std::exception &error) {
            throw OperationError("The log " + journal.logPath + " was not written back: it could not be read again (" +
                                 error.what() + ")" + kept);
        }
        // Outcomes are matched to rows by position alone. The same digest and the same number of
        // chosen rows are what make row 5 of the journal row 5 of the retry.
        if (retry->rows().rowCount() != identity.rows || sheetDigest(retry->log()) != identity.digest)
            throw OperationError("The log " + journal.logPath + " was not written back: its sheet " + identity.sheet +
                                 changed);
        const SheetTable merged = retry->merged(statuses, messages);
        write([&] { retry->write(merged, journal.logPath); });
    } else {
        SheetTable sheet;
        try {
            sheet = readSheet(identity.inputPath, identity.sheet);
        } catch (const std::exception &error) {
            throw OperationError("The log " + journal.logPath +
                                 " was not written: the input workbook could not be read (" + error.what() + ")" +
                                 kept);
        }
        // An edited, sorted or shortened sheet would put outcomes beside the wrong users, so the
        // log is not written unless the content is as the batch read it.
        if (sheet.rowCount() != identity.rows || sheetDigest(sheet) != identity.digest)
            throw OperationError("The log " + journal.logPath + " was not written: the sheet " + identity.sheet +
                                 " of " + identity.inputPath + changed);
        makeLogTable(sheet, statuses, messages);
        write([&] { writeSheet(sheet, journal.logPath, batch->logSheet, logWorkbookOptions()); });
    }
    // Reached only once the log is written. An error of the removal is ignored, since the log
    // itself is complete.
    std::error_code ignored;
    fs::remove(fs::u8path(journal.path), ignored);
    platform::syncFolder(folderOf(journal.path));
}

std::vector<std::string> findJournals(const std::string &folder) {
    std::vector<std::string> found;
    std::error_code error;
    // The error-code forms do not throw: a folder that cannot be opened gives an empty list, and
    // an error on the way ends the search with what was found.
    for (fs::directory_iterator it(fs::u8path(folder.empty() ? "." : folder), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().u8string();
        // More than nine characters means the dot, the eight of ".journal" and at least one
        // between them, the same rule as in logPathOf.
        if (name.size() > 9 && name.front() == '.' && name.compare(name.size() - 8, 8, ".journal") == 0)
            found.push_back(it->path().u8string());
    }
    // A directory is listed in no fixed order; sorting gives the same order on each run.
    std::sort(found.begin(), found.end());
    return found;
}

std::string pendingJournalText(const PendingJournal &journal) {
    const JournalKind kind = journal.identity.kind;
    std::string text = journal.identity.operation +
                       (kind == JournalKind::Retry ? " (sending again rows of its log)" : "") + " started " +
                       journal.identity.started + ": " + std::to_string(journal.succeeded) + " succeeded, " +
                       std::to_string(journal.failed) + " failed, " + std::to_string(journal.sentWithoutAnswer) +
                       " sent without an answer, " + std::to_string(journal.notSent) + " not sent";
    // Its rows were made from the cloud's users of the time: what undoes them cannot be made again.
    if (kind == JournalKind::Actions)
        text += "; the log gets no sheet " + std::string(kUndoSheet);
    return text;
}

// Handles one journal from the lock to its removal. A log in use, a journal already gone and a
// refusal by the user come back as outcomes; damage, changed workbooks and failed writes throw,
// and the journal stays.
Recovery recoverJournal(const std::string &path, const std::function<bool(const PendingJournal &)> &confirm) {
    Recovery recovery;
    const std::string logPath = logPathOf(path);
    std::string holder;
    TargetLock::Refusal why = TargetLock::Refusal::Held;
    // Held until the function returns, so no batch or second recovery that takes the same lock
    // works on this log between the reading and the writing.
    const std::optional<TargetLock> lock = TargetLock::acquire(logPath, holder, &why);
    // On a refusal, holder names who has the lock if it is held, and otherwise gives the reason it
    // could not be taken.
    if (!lock && why == TargetLock::Refusal::Held) {
        recovery.outcome = Recovery::Outcome::Running;
        recovery.text = logPath + " is being written by " + holder + ".";
        return recovery;
    }
    if (!lock)
        throw OperationError("The log " + logPath + " was not written: " + holder + "; the journal " + path +
                             " is kept");
    std::error_code ignored;
    // Looked at only under the lock: another recovery may have finished this journal after the
    // caller found it.
    if (fs::symlink_status(fs::u8path(path), ignored).type() == fs::file_type::not_found) {
        recovery.outcome = Recovery::Outcome::Gone;
        return recovery;
    }
    recovery.journal = readJournal(path);
    recovery.text = pendingJournalText(recovery.journal);
    // Without a confirm function the recovery goes ahead unasked. Declining leaves the journal
    // where it is, and the journal read so far is still returned with its text.
    if (confirm && !confirm(recovery.journal)) {
        recovery.outcome = Recovery::Outcome::Declined;
        return recovery;
    }
    writeRecoveredLog(recovery.journal);
    return recovery;
}
