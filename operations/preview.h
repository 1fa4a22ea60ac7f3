// The preview of a batch against the cloud's users: what each row would do, the sheets that undo it, the counts.
#pragma once

#include "operations/batchsteps.h"
#include "workbook/sheettable.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// What stands in a Password cell of an Undo sheet until the administrator puts a real password there.
inline constexpr const char *kPasswordPlaceholder = "REPLACE-with-a-password";
// The preview workbook's undo, built from what the search showed before anything was sent.
inline constexpr const char *kUndoIfAllSucceed = "Undo if all succeed";
// The sheet of a log workbook that undoes the rows that succeeded.
inline constexpr const char *kUndoSheet = "Undo";
inline constexpr std::size_t kNoUndoRow = static_cast<std::size_t>(-1);

// One user as the user search shows it. A member the search left out (or sent as null) is std::nullopt.
struct CloudUser {
    std::string userName;
    std::optional<nlohmann::json> firstName, lastName, email, roles, deviceGroups, enabled, isIdpUser, idpUsername;
    std::optional<nlohmann::json> lastLoginAt; // turned into the last-login text only where a row shows it
};

// The members of a user of the search that CloudUser holds: a page is built with only these.
const std::vector<std::string> &cloudUserMembers();

// The cloud's users as gathered from the pages of the user search, indexed by user name. Only the members the
// preview compares are kept, so a cloud of 100,000 users costs a few hundred bytes a user.
class CloudUsers {
public:
    // Takes one element of a page's `users`. An element that is no object or has no non-empty string `username`
    // cannot be matched to a row: it is counted in unusable() and left out.
    void add(const nlohmann::json &user);
    // The same, moving the members kept out of the element instead of copying them.
    void add(nlohmann::json &&user);
    // Takes every element of a page's `users` array (nothing for anything else).
    void addAll(const nlohmann::json &users);
    void addAll(nlohmann::json &&users);

    std::size_t size() const { return m_users.size(); }
    // Every user taken, in the order of the pages (a user listed again stands again).
    const std::deque<CloudUser> &all() const { return m_users; }
    std::size_t unusable() const { return m_unusable; }
    // A user name each time the search listed it again (a user twice in the pages: once here); find() gives the
    // first entry of such a user.
    const std::vector<std::string> &listedAgain() const { return m_listedAgain; }

    // The user whose name equals userName byte for byte, as the cloud matches a request's user name; null if none.
    const CloudUser *find(const std::string &userName) const;
    // A user whose name differs from userName in ASCII letter case only; null if none.
    const CloudUser *findOtherCase(const std::string &userName) const;

private:
    template <class AnyUser> void take(AnyUser &&user);
    void index(CloudUser entry);

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::deque<CloudUser> m_users;           // grows without moving what it holds
    std::vector<std::size_t> m_nextSameFold; // the next user whose name folds alike, or kNone
    std::unordered_map<std::string, std::size_t> m_firstByFold;
    std::size_t m_unusable = 0;
    std::vector<std::string> m_listedAgain;
};

enum class PreviewAction { Create, ExistsAlready, Update, NoVisibleChange, NotFound, Delete };

// "create", "exists already", "update", "no visible change", "not found", "delete".
const char *actionText(PreviewAction action);

// What the batch would do with one row of the input sheet.
struct PreviewRow {
    std::size_t sheetRow = 0;
    std::string user;
    PreviewAction action = PreviewAction::NotFound;
    std::size_t repeatsSheetRow = 0; // the sheet row of an earlier row naming the same user; 0 for none
    std::size_t changedFields = 0;   // fields an update would visibly change
    std::string changes;
};

struct PreviewCounts {
    std::size_t create = 0;
    std::size_t existsAlready = 0;
    std::size_t update = 0;
    std::size_t changedFields = 0;
    std::size_t noVisibleChange = 0;
    std::size_t notFound = 0;
    std::size_t remove = 0;
    std::size_t repeated = 0;
};

struct BatchPreview {
    const BatchKind *kind = nullptr; // what was previewed
    BatchMethod method = BatchMethod::Post;
    std::string inputSheet;
    std::vector<PreviewRow> rows;
    PreviewCounts counts;
    // Fed back to the opposite operation it restores what the search showed, if every row succeeds: a DeleteUser
    // sheet for Create, a CreateUser sheet for Delete, an UpdateUser sheet with the values before for Update.
    SheetTable undo;
    // For each row of the input sheet, the row of `undo` that its success asks for, or kNoUndoRow: a Create or a
    // Delete row its own, every row of an updated user the one of that user.
    std::vector<std::size_t> undoRowOf;
    // What the Undo sheet cannot restore, user by user ("Sheet row 4 (ann@example.com): ..."), and the row of
    // `undo` each note is about.
    std::vector<std::string> undoNotes;
    std::vector<std::size_t> undoNoteRows;
    // The users the search listed more than once, with how often, in the order met.
    std::vector<std::pair<std::string, std::size_t>> listedTwice;
    // Users on a CreateUser Undo sheet whose IdpUsername the search showed empty (or, for a user who is not an IdP
    // user, not at all): a cell cannot hold an empty text, so they come back with the IdpUsername "nan".
    std::size_t undoBlankIdpNames = 0;
    std::size_t cloudUsers = 0;
    std::size_t unusableCloudUsers = 0;
};

// What an Update Users body would change of the user as the search shows it, field by field: the column and its
// change ("FirstName: Jan → Jane"), compared as previewBatch compares them.
std::vector<std::pair<std::string, std::string>> updateChanges(const nlohmann::ordered_json &body,
                                                               const CloudUser &user);
// Whether a list sent (roles, device groups) holds what the search shows, as a set: order and repeats aside.
bool sameSet(const std::optional<nlohmann::json> &cloud, const nlohmann::ordered_json &sent);
// A boolean member of the search as the cloud reads it (a boolean, or "True", "1", "yes" in any case and their
// opposites); nullopt for anything else.
std::optional<bool> shownBoolean(const std::optional<nlohmann::json> &value);

// Decides every row of the sheet against the cloud's users, row by row as the batch would send them: a row
// sees the effect of the rows before it, so a repeated user is judged against what the earlier row left.
// Compares what the row step would send (its cell texts and JSON body) with what the search shows: texts
// exactly, booleans as booleans ("True", "1", "yes" in any letter case count as true, as the cloud reads
// them), lists as sets (order and repeats ignored). Runs the batch's sheet check first and throws
// OperationError with its fault list, as the batch would refuse to send. Linear in rows and users.
BatchPreview previewBatch(const BatchParameters &parameters, const SheetTable &sheet, const CloudUsers &cloud);

// "12 to create, 3 exist already" / "40 to update (85 fields), 5 with no visible change, 2 not found" /
// "7 to delete, 2 not found", and ", 1 repeats an earlier row's user" when some do.
std::string previewCountsText(const BatchPreview &preview);

// "Create User Preview.xlsx", "Update User Preview.xlsx" or "Delete User Preview.xlsx".
std::string previewFileName(const BatchParameters &parameters);

// The "Preview" sheet: "Sheet Row", "User", "Action", "Changes", one row per input row. The action of a row
// that repeats an earlier row's user ends in " (repeated)".
SheetTable previewTable(const BatchPreview &preview);
// The "Read me" sheet: "Sheet", "Note".
SheetTable previewReadMe(const BatchPreview &preview);

// Writes the workbook with the sheets "Preview", "Undo if all succeed" and "Read me" in the readable layout of the log
// workbooks, the actions "exists already", "not found" and every repeated row marked. Throws WorkbookError.
void writePreviewWorkbook(const BatchPreview &preview, const std::string &path);

// What undoes the rows of the batch that succeeded (`succeeded`: one entry per input row), from the values the
// preview saw: the rows of `undo` that they ask for and, for Create Users, every user created, also one the search
// showed (made by someone else and deleted again in between). `notes` receives what it cannot restore.
SheetTable undoOfSucceeded(const BatchPreview &preview, const std::vector<bool> &succeeded,
                           std::vector<std::string> &notes);
