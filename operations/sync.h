// Sync Users: a roster compared with the cloud's users, the preview of what keeping the cloud in step would do, the
// guard on removals and the run of the actions through the batch.
#pragma once

#include "operations/batchsteps.h"
#include "operations/operationcore.h"
#include "operations/ports.h"
#include "operations/preview.h"
#include "workbook/sheettable.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char kSyncSheet[] = "SyncUsers";
inline constexpr const char kSyncPreviewFile[] = "Sync User Preview.xlsx";
inline constexpr const char kSyncLogFile[] = "Sync User Log.xlsx";
// Removals (disables and deletes) a sync makes without a confirmation: at most this many, and at most a tenth of
// the cloud's users.
inline constexpr std::size_t kDefaultMaxRemovals = 50;

// What becomes of a cloud user the roster does not name.
enum class AbsentUsers { Keep, Disable, Delete };
// "keep", "disable", "delete"; nullopt for any other word.
std::optional<AbsentUsers> absentUsersFromText(const std::string &word);

enum class SyncAction { Create, Update, LeaveAlone, Keep, Disable, Delete };
// "create", "update", "leave alone", "keep", "disable", "delete".
const char *syncActionText(SyncAction action);

// What the sync does with one roster row or one cloud user the roster lacks (sheetRow 0).
struct SyncRow {
    std::size_t sheetRow = 0;
    std::string user;
    SyncAction action = SyncAction::LeaveAlone;
    std::string changes;
};

struct SyncCounts {
    std::size_t create = 0;
    std::size_t update = 0;
    std::size_t leaveAlone = 0;
    std::size_t keep = 0;
    std::size_t disable = 0;
    std::size_t remove = 0;
    std::size_t notChanged = 0; // users whose roles or device groups differ, which a sync cannot change
    std::size_t removals() const { return disable + remove; }
};

// The comparison: every roster row in sheet order, then every cloud user the roster lacks in the search's order;
// and the actions to send, creates first, then updates, then removals.
struct SyncPlan {
    AbsentUsers absent = AbsentUsers::Keep;
    std::vector<SyncRow> rows;
    SyncCounts counts;
    std::size_t rosterRows = 0;
    std::size_t cloudUsers = 0;
    std::size_t unusableCloudUsers = 0;
    // One row per action: "Sheet Row", "User", "Action", then the columns of CreateUser. The batch sends them with
    // syncActionsBatch(); the same layout undoes them.
    SheetTable actions;
    // For each action, the row of the same layout that undoes it (a create by a delete, an update or a disable by
    // the values the search showed, a delete by a create with a password to be set).
    std::vector<SheetTable::Row> undoOfAction;
    // What the undo cannot restore, and the action each note is about.
    std::vector<std::string> undoNotes;
    std::vector<std::size_t> undoNoteActions;
};

// Compares the roster (the sheet SyncUsers, with the columns of CreateUser) with the cloud's users. Throws
// OperationError with the fault list when the roster fails Create Users' check, names one user twice (also in
// other letter case), or names a user whom the cloud has in other letter case only: users are matched by exact
// name, so such a row would create a second account. A roster without rows never removes anyone.
SyncPlan planSync(const SheetTable &roster, const CloudUsers &cloud, AbsentUsers absent);

// "2 to create, 3 to update, 40 left alone, 5 to disable" with every count above 0 after "to create", and ", 2 with
// roles or device groups not changed" when some are.
std::string syncCountsText(const SyncPlan &plan);

// The sheets of the preview workbook: "Preview" (Sheet Row, User, Action, Changes), "Undo if all succeed" (the
// actions layout) and "Read me" (Sheet, Note).
SheetTable syncPreviewTable(const SyncPlan &plan);
SheetTable syncUndoTable(const SyncPlan &plan, const std::vector<bool> *succeeded = nullptr);
SheetTable syncReadMe(const SyncPlan &plan);
// Writes the three sheets; throws WorkbookError.
void writeSyncPreview(const SyncPlan &plan, const std::string &path);

// The guard on removals: the most a sync removes unprompted. `maxRemovals` given, that number; else the smaller
// of kDefaultMaxRemovals and a tenth of the cloud's users.
std::size_t removalLimit(std::size_t cloudUsers, std::optional<std::size_t> maxRemovals);
// Empty when the plan may be applied; else why not, naming the count. `confirmed` must equal the count of
// removals whenever it is given, and must be given past the limit.
std::string removalRefusal(const SyncPlan &plan, std::optional<std::size_t> maxRemovals,
                           std::optional<std::size_t> confirmed);

// The batch of a sync's actions (or of the Undo sheet of a sync's log): each row sent as its Action says.
const BatchParameters &syncActionsBatch();
// The batch of the sheet Undo of a sync's log, with its own title and log.
const BatchParameters &syncUndoBatch();

struct SyncOptions {
    AbsentUsers absent = AbsentUsers::Keep;
    bool apply = false;
    std::optional<std::size_t> maxRemovals;
    std::optional<std::size_t> confirmRemovals;
};

// How a sync ended; once the actions were sent, the outcome is the batch's.
struct SyncSummary : Outcome {
    std::string previewPath;
    bool previewWritten = false;
    std::optional<SyncPlan> plan;
    std::string refused; // the guard's refusal, the outcome's message; nothing was sent
    bool applied = false;
    BatchSummary batch;
    std::string logPath;
};

// The sync of a roster: reads the sheet SyncUsers of files.inputPath and the cloud's users once, writes the preview
// workbook (beside files.logPath when one is given) and, with options.apply and the guard passed, sends the
// actions through the batch and writes "Sync User Log.xlsx" (or files.logPath): Sheet Row, User, Action, Status,
// Message, and the sheet Undo of only the actions that succeeded.
SyncSummary syncUsers(const BatchFiles &files, const SyncOptions &options, RequestPort &port, Reporter &reporter);

// The run of a plan read earlier, as syncUsers runs it after its preview: the guard, the batch and the log.
SyncSummary applySync(const SyncPlan &plan, const BatchFiles &files, const SyncOptions &options, RequestPort &port,
                      Reporter &reporter);

// Sends the rows of the sheet Undo of a sync's log (files.inputPath) through the same batch, with the same guard,
// and writes their log to files.logPath (default "Sync Undo Log.xlsx").
SyncSummary runSyncUndo(const BatchFiles &files, const SyncOptions &options, RequestPort &port, Reporter &reporter);
