// Sync Users: the roster against the cloud's users, the preview, the guard on removals and the run of the actions.
#include "operations/sync.h"

#include "operations/operationerror.h"
#include "operations/userspage.h"
#include "service/encoding.h"
#include "service/masking.h"
#include "text/counts.h"
#include "text/fold.h"
#include "workbook/workbookerror.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// rosterAction() copies these by name, so each must also stand in kActionColumns.
const std::vector<std::string> kCreateColumns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                                 "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};
// The layout of the actions and of the sheets that undo them.
const std::vector<std::string> kActionColumns = {"Sheet Row", "User",        "Action",       "Email",   "FirstName",
                                                 "LastName",  "Roles",       "DeviceGroups", "Enabled", "TempPassword",
                                                 "IsIdpUser", "IdpUsername", "Password"};

// Used only while planning: planSync() builds requests with it to read their user names and
// bodies, and sends none of them.
const char *const kUsersTarget = "https://sync/api/v1/users";
// Values quoted in a change are cut here.
constexpr std::size_t kShownBytes = 120;

// Written on one line. Bytes that are not valid UTF-8 are replaced, where dump() would otherwise
// throw in the middle of a plan.
template <class AnyJson> std::string compact(const AnyJson &value) {
    return value.dump(-1, ' ', false, AnyJson::error_handler_t::replace);
}

// Cuts at a character's start, so that no UTF-8 sequence is split: where a two-byte character
// covers bytes 119 and 120, byte 120 is a continuation byte, the cut moves back to 119, and the
// character is dropped whole before the "...".
std::string clipped(const std::string &text) {
    if (text.size() <= kShownBytes)
        return text;
    std::size_t cut = kShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "...";
}

// A list as words: ADMIN + USER; "none" for an empty one.
template <class AnyJson> std::string listWords(const AnyJson &value) {
    // A value that is no list is shown as its JSON rather than refused, since the cloud's answer
    // may hold anything here.
    if (!value.is_array())
        return clipped(compact(value));
    if (value.empty())
        return "none";
    std::string words;
    for (const auto &item : value) {
        if (!words.empty())
            words += " + ";
        words += item.is_string() ? item.template get<std::string>() : compact(item);
    }
    return clipped(words);
}

std::string joined(const std::vector<std::string> &parts) {
    std::string text;
    for (const std::string &part : parts) {
        if (!text.empty())
            text += "; ";
        text += part;
    }
    return text;
}

// An unknown name gives kActionColumns.size(), one past the last cell of a row, so callers may
// pass only names of that layout.
std::size_t column(const std::string &name) {
    return static_cast<std::size_t>(std::find(kActionColumns.begin(), kActionColumns.end(), name) -
                                    kActionColumns.begin());
}

// A row of the actions with only its first three cells filled. A sheetRow of 0 stands for a user
// who is not in the roster and leaves the Sheet Row empty.
SheetTable::Row emptyAction(std::size_t sheetRow, const std::string &user, const char *action) {
    SheetTable::Row row(kActionColumns.size());
    if (sheetRow != 0)
        row[0] = CellValue::fromNumber(static_cast<double>(sheetRow));
    row[1] = CellValue::fromText(user);
    row[2] = CellValue::fromText(action);
    return row;
}

// The roster's cells of the row in the layout of the actions.
SheetTable::Row rosterAction(const SheetTable &roster, std::size_t row, const std::string &user, const char *action) {
    // The cells are taken over as they are, so the batch builds its request from the same values
    // that planSync() compared.
    SheetTable::Row cells = emptyAction(roster.sheetRow(row), user, action);
    for (const std::string &name : kCreateColumns)
        cells[column(name)] = roster.cell(name, row);
    return cells;
}

// A value the search did not show gives an empty cell, which shownValuesRow() later leaves out of
// the body; so a restore does not touch what is not known.
CellValue shownText(const std::optional<Json> &value) {
    if (!value)
        return {};
    return CellValue::fromText(value->is_string() ? value->get<std::string>() : compact(*value));
}

CellValue shownBooleanCell(const std::optional<Json> &value) {
    const std::optional<bool> known = shownBoolean(value);
    return known ? CellValue::fromBoolean(*known) : CellValue();
}

// The user as the search showed it: what an update or a disable is undone with, sent without a password.
SheetTable::Row shownAction(const CloudUser &user, std::size_t sheetRow, const char *action) {
    // Roles, DeviceGroups, TempPassword, IdpUsername and Password stay empty: shownValuesRow()
    // sends none of them.
    SheetTable::Row cells = emptyAction(sheetRow, user.userName, action);
    cells[column("Email")] = shownText(user.email);
    cells[column("FirstName")] = shownText(user.firstName);
    cells[column("LastName")] = shownText(user.lastName);
    cells[column("Enabled")] = shownBooleanCell(user.enabled);
    cells[column("IsIdpUser")] = shownBooleanCell(user.isIdpUser);
    return cells;
}

// A deleted user made again with what the search showed; a user who is not an IdP user gets a password to be set.
SheetTable::Row recreateAction(const CloudUser &user, std::size_t sheetRow, std::vector<std::string> &notes) {
    SheetTable::Row cells = emptyAction(sheetRow, user.userName, "create");
    // Without a readable flag the user counts as no IdP user, and so gets TempPassword TRUE and
    // the placeholder below.
    const bool isIdp = shownBoolean(user.isIdpUser).value_or(false);
    // The Email column is where a create takes the user name from, so the name goes here and not
    // the e-mail address. An address that differs has no column left and becomes a note at the
    // end.
    cells[column("Email")] = CellValue::fromText(user.userName);
    cells[column("FirstName")] = shownText(user.firstName);
    cells[column("LastName")] = shownText(user.lastName);
    // The lists are written as JSON text, and a list the search did not show as the empty list
    // "[]".
    cells[column("Roles")] = CellValue::fromText(user.roles ? compact(*user.roles) : "[]");
    cells[column("DeviceGroups")] = CellValue::fromText(user.deviceGroups ? compact(*user.deviceGroups) : "[]");
    cells[column("Enabled")] = shownBooleanCell(user.enabled);
    cells[column("TempPassword")] = CellValue::fromBoolean(!isIdp);
    cells[column("IsIdpUser")] = CellValue::fromBoolean(isIdp);
    if (user.idpUsername && user.idpUsername->is_string() && !user.idpUsername->get<std::string>().empty())
        cells[column("IdpUsername")] = CellValue::fromText(user.idpUsername->get<std::string>());
    // syncActionRow() refuses a create that still holds this text, so the sheet cannot be run
    // until somebody has put in a password.
    if (!isIdp)
        cells[column("Password")] = CellValue::fromText(kPasswordPlaceholder);
    if (user.email && user.email->is_string() && user.email->get<std::string>() != user.userName)
        notes.push_back(clipped(user.userName) + ": the e-mail address " + clipped(user.email->get<std::string>()) +
                        " differs from the user name and cannot be restored");
    return cells;
}

// A role or device-group difference, which the interface the program uses cannot change.
std::optional<std::string> listDifference(const char *what, const std::optional<Json> &cloud, const OrderedJson &sent) {
    if (sameSet(cloud, sent))
        return std::nullopt;
    // planSync() finds these notes again by the words "not changed by Sync", to tell them from its
    // note on the e-mail address. Reword them only together with the searches there.
    return std::string(what) + " differ: " + (cloud ? listWords(*cloud) : std::string("(not shown)")) +
           " in the cloud, " + listWords(sent) + " in the roster; not changed by Sync";
}

// The body of a disable, an enable or a restore: the values the Action row holds, the others left out; never a
// password or a temporary password, which the search does not show and such a row must not change.
RowRequest shownValuesRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings) {
    // Serves all three actions, as they differ only in the cells planSync() filled: a disable
    // holds Enabled FALSE, an enable normally TRUE, a restore what the search showed.
    OrderedJson body = OrderedJson::object();
    body["username"] = cells.userName("User");
    for (const auto &[name, member] :
         {std::pair{"FirstName", "firstName"}, std::pair{"LastName", "lastName"}, std::pair{"Email", "email"},
          std::pair{"Enabled", "enabled"}, std::pair{"IsIdpUser", "isIdpUser"}}) {
        const CellValue &value = cells.cell(name);
        // An empty cell means "leave as it is", so its member is not in the body at all, rather
        // than there with an empty value.
        if (!value.isEmpty())
            body[member] = value.cellText();
    }
    RowRequest request;
    // The name and the trace are taken from the body before it is moved into the request below.
    request.userName = body["username"].get<std::string>();
    request.traces = {"User body: " + maskedJsonBody(body)};
    // Assigns only the ServiceRequest part, so the user name and traces set above stay.
    static_cast<ServiceRequest &>(request) =
        makeRequest(RequestCall::PatchWithData, usersTarget, std::move(body), settings);
    return request;
}

// The row step of both the sync and its undo: it turns one row of the actions into its request by
// the word in Action. The words must match exactly, so "Delete" is refused while "delete" is sent.
// planSync() writes them as literals, which have to stay the same as these.
RowRequest syncActionRow(const RowCells &cells, const std::string &usersTarget, const RequestSettings &settings) {
    const std::string action = cells.text("Action");
    if (action == "create") {
        // Looked at before the create is built, as the placeholder is an ordinary text that would
        // otherwise be sent as the user's password.
        if (cells.text("Password") == kPasswordPlaceholder)
            cells.refuse("Password", std::string("still holds ") + kPasswordPlaceholder +
                                         ": put a real password there before the row is sent");
        return createUserRow(cells, usersTarget, settings);
    }
    if (action == "update")
        return updateUserRow(cells, usersTarget, settings);
    if (action == "disable" || action == "enable" || action == "restore")
        return shownValuesRow(cells, usersTarget, settings);
    // What follows builds a delete for whatever gets past this test, so it relies on refuse() not
    // returning. A new action needs its own branch above.
    if (action != "delete")
        cells.refuse("Action",
                     "\"" + clipped(action) + "\" is none of create, update, disable, enable, restore, delete");
    // A delete carries no body and names its user in the query alone. The name is percent-encoded
    // because a bare "&", "#" or "+" in it would be read as part of the query's syntax and name
    // another user.
    const std::string user = cells.userName("User");
    RowRequest request;
    request.userName = user;
    request.traces = {"UserID: " + user};
    static_cast<ServiceRequest &>(request) =
        makeRequest(RequestCall::Delete, usersTarget + "?username=" + percentEncode(user), std::nullopt, settings);
    return request;
}

// A sync's actions as a batch made by code: one row step for every action, its sheet and its log.
BatchParameters syncKind(const char *title, const char *sheet, const std::string &logFile) {
    // The sheet's name is used for the input and for the log alike. The two kinds made here differ
    // only in title, sheet and log file; the row step is the same, so the undo sheet may hold any
    // action the sync knows.
    BatchParameters kind;
    kind.title = title;
    kind.inputSheet = sheet;
    kind.rowStep = syncActionRow;
    kind.traceResponse = true;
    kind.logFile = logFile;
    kind.logSheet = sheet;
    kind.successMessage = "Operation Successful. Please refer " + logFile + " file for the details";
    kind.method = BatchMethod::Patch;
    return kind;
}

} // namespace

// Made at the first call and kept until the program ends, so callers may hold on to the reference.
const BatchParameters &syncUndoBatch() {
    static const BatchParameters parameters = syncKind("Undo Sync Users", kUndoSheet, "Sync Undo Log.xlsx");
    return parameters;
}

namespace {

// The roster's own faults, before any request: Create Users' check, and a user named twice, also in other case.
std::vector<SheetFault> rosterFaults(const SheetTable &roster) {
    // Faults of the cells are returned alone. The search for repeated names below reads the Email
    // of every row and is left until the sheet has passed the first check.
    std::vector<SheetFault> faults = checkSheet(createUsersBatch(), roster);
    if (!faults.empty())
        return faults;
    // try_emplace() keeps the first entry, so every repeat is reported against the first row with
    // that name. With "Ann" in sheet row 2, "ann" in 5 and "Ann" in 7, row 5 names the user of row
    // 2 in other letter case, and row 7 the same user as row 2.
    std::unordered_map<std::string, std::pair<std::string, std::size_t>> seen; // folded name: name, sheet row
    for (std::size_t row = 0; row < roster.rowCount(); ++row) {
        const std::string name = roster.cell("Email", row).cellText();
        // Such a row is left out of the map, so that two blank names are not reported as one user
        // named twice as well.
        if (name.find_first_not_of(" \t\r\n") == std::string::npos) {
            faults.push_back({roster.sheetRow(row), "Email", "the cell holds no user name"});
            continue;
        }
        const auto [earlier, first] = seen.try_emplace(text::asciiFold(name), name, roster.sheetRow(row));
        if (first)
            continue;
        faults.push_back({roster.sheetRow(row), "Email",
                          earlier->second.first == name
                              ? "names the same user as sheet row " + std::to_string(earlier->second.second)
                              : "names the user of sheet row " + std::to_string(earlier->second.second) +
                                    " in other letter case (\"" + clipped(earlier->second.first) + "\")"});
    }
    return faults;
}

// The exception carries only the text, so the ending is stored through the pointer before the
// throw. A caller without a summary at hand, like planSync(), passes null and leaves the ending to
// its own caller.
[[noreturn]] void refuseRoster(const std::vector<SheetFault> &faults, Ending *ending) {
    if (ending)
        *ending = Ending::SheetFaults;
    throw OperationError(std::string("Nothing was sent: the sheet ") + kSyncSheet + " has " +
                         text::plural(faults.size(), "fault", "faults") + faultList(faults));
}

// The preview goes beside the log: "logs/run.xlsx" puts it into "logs", while a bare "run.xlsx" or
// no path at all gives the bare file name. Paths are held as UTF-8, hence u8path() and u8string(),
// as on Windows the plain conversions would go through the system's code page.
std::string syncPreviewPath(const std::string &logPath) {
    if (logPath.empty())
        return kSyncPreviewFile;
    const std::filesystem::path folder = std::filesystem::u8path(logPath).parent_path();
    return folder.empty() ? kSyncPreviewFile : (folder / kSyncPreviewFile).u8string();
}

} // namespace

// Only the exact lower-case words are known. Anything else gives nothing, so the caller has to
// deal with a mistyped word and no default is chosen for it here.
std::optional<AbsentUsers> absentUsersFromText(const std::string &word) {
    if (word == "keep")
        return AbsentUsers::Keep;
    if (word == "disable")
        return AbsentUsers::Disable;
    if (word == "delete")
        return AbsentUsers::Delete;
    return std::nullopt;
}

// The words of the preview's Action column, also used by writeSyncPreview() to pick the rows it
// marks. The sheet of actions does not take its words from here. There is no default case, so that
// a compiler can warn of a new action without a word.
const char *syncActionText(SyncAction action) {
    switch (action) {
    case SyncAction::Create:
        return "create";
    case SyncAction::Update:
        return "update";
    case SyncAction::LeaveAlone:
        return "leave alone";
    case SyncAction::Keep:
        return "keep";
    case SyncAction::Disable:
        return "disable";
    case SyncAction::Delete:
        return "delete";
    }
    return "";
}

// Decides everything and sends nothing: each roster row is turned into the requests Create Users
// and Update Users would send, and their bodies are compared with what the search showed. Throws
// OperationError with all the faults found if the roster cannot be used. The result holds the
// preview's rows, the actions in sending order, and for each action the row that undoes it.
SyncPlan planSync(const SheetTable &roster, const CloudUsers &cloud, AbsentUsers absent) {
    std::vector<SheetFault> faults = rosterFaults(roster);
    // Only a roster without faults of its own is compared with the cloud by name. A row whose
    // exact name the cloud has passes, even if another account differs from it in letter case
    // only.
    if (faults.empty())
        for (std::size_t row = 0; row < roster.rowCount(); ++row) {
            const std::string name = roster.cell("Email", row).cellText();
            if (cloud.find(name))
                continue;
            if (const CloudUser *other = cloud.findOtherCase(name))
                faults.push_back({roster.sheetRow(row), "Email",
                                  "the cloud has \"" + clipped(other->userName) +
                                      "\", which differs in letter case only: users are matched by their exact "
                                      "name, so this row would make a second account"});
        }
    // There is no ending to set here; syncUsers() sets it when it catches the exception.
    if (!faults.empty())
        refuseRoster(faults, nullptr);

    SyncPlan plan;
    plan.absent = absent;
    plan.rosterRows = roster.rowCount();
    plan.unusableCloudUsers = cloud.unusable();
    SyncCounts &counts = plan.counts;
    // Creates, updates and removals, each with the row that undoes it.
    std::vector<std::pair<SheetTable::Row, SheetTable::Row>> phases[3];
    // The exact names of the roster, gathered in this pass so that the second one can tell which
    // cloud users are absent from it.
    std::unordered_set<std::string> named;
    for (std::size_t row = 0; row < roster.rowCount(); ++row) {
        // Built for users who exist as well: it gives the user name, and its body holds the roles
        // and device groups that the lists are compared with further down.
        const RowRequest create = createUserRow(RowCells(roster, row), kUsersTarget);
        const OrderedJson &body = *create.body;
        SyncRow out;
        out.sheetRow = roster.sheetRow(row);
        out.user = create.userName;
        named.insert(out.user);
        const CloudUser *user = cloud.find(out.user);
        if (!user) {
            out.action = SyncAction::Create;
            ++counts.create;
            // A delete needs no more than the user's name, so the other cells stay empty.
            SheetTable::Row undo = emptyAction(out.sheetRow, out.user, "delete");
            phases[0].emplace_back(rosterAction(roster, row, out.user, "create"), std::move(undo));
            plan.rows.push_back(std::move(out));
            continue;
        }
        const RowRequest update = updateUserRow(RowCells(roster, row), kUsersTarget);
        std::vector<std::string> changes, notes;
        bool changing = false;
        // Every change goes into the text for the preview, but only one in a field other than
        // Email makes the row an update. A user whose e-mail address alone differs is left alone,
        // with no word of it in the preview, as the branch for such users shows list differences
        // only.
        for (auto &[field, change] : updateChanges(*update.body, *user)) {
            if (field == "Email")
                notes.push_back(change + " (the user name is sent as the e-mail address with an update)");
            else
                changing = true;
            changes.push_back(std::move(change));
        }
        // Pointers keep the user's lists from being copied into the tuples. body.at() throws if
        // the member is missing, so the body of a create has to hold both lists even when they are
        // empty.
        for (const auto &[what, member, shown] : {std::tuple{"roles", "roles", &user->roles},
                                                  std::tuple{"device groups", "deviceGroups", &user->deviceGroups}})
            if (auto difference = listDifference(what, *shown, body.at(member)))
                notes.push_back(std::move(*difference));
        const bool listsDiffer = std::any_of(notes.begin(), notes.end(), [](const std::string &note) {
            return note.find("not changed by Sync") != std::string::npos;
        });
        // Adds one for the user, not for each list: with both roles and device groups differing
        // the count still goes up by 1, as syncCountsText() speaks of users.
        counts.notChanged += listsDiffer;
        if (changing) {
            out.action = SyncAction::Update;
            ++counts.update;
            // Says only that a password goes out with the update; its value must not get into the
            // preview.
            if (update.body->contains("password"))
                changes.push_back("password set");
            for (const std::string &note : notes)
                if (note.find("not changed by Sync") != std::string::npos)
                    changes.push_back(note);
            out.changes = joined(changes);
            // The undo is taken from the cloud's values as they were read, before the update
            // overwrites them.
            phases[1].emplace_back(rosterAction(roster, row, out.user, "update"),
                                   shownAction(*user, out.sheetRow, "restore"));
        } else {
            out.action = SyncAction::LeaveAlone;
            ++counts.leaveAlone;
            std::vector<std::string> shown;
            // With nothing to send, a list difference is still shown, since the roster and the
            // cloud stay apart there.
            for (const std::string &note : notes)
                if (note.find("not changed by Sync") != std::string::npos)
                    shown.push_back(note);
            out.changes = joined(shown);
        }
        plan.rows.push_back(std::move(out));
    }

    // The cloud's users the roster lacks, each once.
    std::unordered_set<std::string> absentSeen;
    for (const CloudUser &user : cloud.all()) {
        // The insert comes second and so runs only for users the roster lacks. It fails for a name
        // seen before, so a user the search listed twice gets one row and one action.
        if (named.count(user.userName) || !absentSeen.insert(user.userName).second)
            continue;
        SyncRow out;
        out.user = user.userName;
        // Keeping is the starting point, and only the two branches that add an action change it.
        // An empty roster is asked about first, before the choice for absent users, so that an
        // emptied sheet cannot remove the whole cloud.
        out.action = SyncAction::Keep;
        if (plan.rosterRows == 0) {
            out.changes = "not in the roster; kept: a roster without rows removes nobody";
        } else if (absent == AbsentUsers::Keep) {
            // From here on the choice for absent users decides. One who is shown as disabled
            // already counts as kept, so he needs no request and does not count towards the limit
            // on removals.
            out.changes = "not in the roster; kept";
        } else if (absent == AbsentUsers::Disable && shownBoolean(user.enabled) == std::optional<bool>(false)) {
            out.changes = "not in the roster; disabled already";
        } else if (absent == AbsentUsers::Disable) {
            // Also reached when the search did not show the enabled state: the user is then
            // disabled all the same, and the preview says "(not shown)".
            out.action = SyncAction::Disable;
            out.changes = std::string("not in the roster; Enabled: ") +
                          (shownBoolean(user.enabled) ? "True" : "(not shown)") + " → False";
            SheetTable::Row disable = shownAction(user, 0, "disable");
            disable[column("Enabled")] = CellValue::fromBoolean(false);
            SheetTable::Row enable = shownAction(user, 0, "enable");
            // Without a shown state the enable would have an empty Enabled, which shownValuesRow()
            // leaves out, and it would not enable anyone.
            if (enable[column("Enabled")].isEmpty())
                enable[column("Enabled")] = CellValue::fromBoolean(true);
            phases[2].emplace_back(std::move(disable), std::move(enable));
        } else {
            out.action = SyncAction::Delete;
            // Roles and last login are given so that whoever reads the preview can judge whether
            // the account is still in use.
            out.changes =
                "not in the roster; roles: " + (user.roles ? listWords(*user.roles) : "(not shown)") +
                "; last login: " +
                (user.lastLoginAt && !lastLoginText(*user.lastLoginAt).empty() ? lastLoginText(*user.lastLoginAt)
                                                                               : std::string("none"));
            std::vector<std::string> notes;
            SheetTable::Row create = recreateAction(user, 0, notes);
            for (std::string &note : notes) {
                plan.undoNotes.push_back(std::move(note));
                // The index this delete will have among all the actions, taken before it is added.
                // The creates and updates are complete by now, so the sum holds: with 2 creates, 3
                // updates and 1 earlier removal it is 6, after the indexes 0 to 5.
                plan.undoNoteActions.push_back(phases[0].size() + phases[1].size() + phases[2].size());
            }
            phases[2].emplace_back(emptyAction(0, user.userName, "delete"), std::move(create));
        }
        // Only these three actions can come out of the branches above, so whatever is neither a
        // keep nor a disable is a delete.
        ++(out.action == SyncAction::Keep      ? counts.keep
           : out.action == SyncAction::Disable ? counts.disable
                                               : counts.remove);
        plan.rows.push_back(std::move(out));
    }
    // Repeated entries are taken off, as removalLimit() allows a share of this number and repeats
    // would raise it.
    plan.cloudUsers = cloud.size() - cloud.listedAgain().size();

    std::vector<SheetTable::Row> actions;
    // Creates go first, then updates, then removals. Action and undo are added in the same step,
    // so undoOfAction[i] belongs to row i of the actions; syncUndoTable() and writeSyncLog()
    // depend on that.
    for (auto &phase : phases)
        for (auto &[action, undo] : phase) {
            actions.push_back(std::move(action));
            plan.undoOfAction.push_back(std::move(undo));
        }
    plan.actions = SheetTable(kActionColumns, std::move(actions), kSyncSheet);
    return plan;
}

// The first three counts are given even when 0, the others only when there is something to tell: 2
// creates, no update, 5 left alone and 3 kept give "2 to create, 0 to update, 5 left alone, 3 not
// in the roster kept".
std::string syncCountsText(const SyncPlan &plan) {
    const SyncCounts &c = plan.counts;
    std::string text = std::to_string(c.create) + " to create, " + std::to_string(c.update) + " to update, " +
                       std::to_string(c.leaveAlone) + " left alone";
    if (c.keep > 0)
        text += ", " + std::to_string(c.keep) + " not in the roster kept";
    if (c.disable > 0)
        text += ", " + std::to_string(c.disable) + " to disable";
    if (c.remove > 0)
        text += ", " + std::to_string(c.remove) + " to delete";
    if (c.notChanged > 0)
        text += ", " + text::plural(c.notChanged, "user", "users") + " with roles or device groups not changed";
    return text;
}

// Has a row for every user looked at, those left alone or kept included, while the sheet of
// actions holds only what would be sent.
SheetTable syncPreviewTable(const SyncPlan &plan) {
    std::vector<SheetTable::Row> rows;
    rows.reserve(plan.rows.size());
    for (const SyncRow &row : plan.rows)
        rows.push_back({row.sheetRow ? CellValue::fromNumber(static_cast<double>(row.sheetRow)) : CellValue(),
                        CellValue::fromText(row.user), CellValue::fromText(syncActionText(row.action)),
                        row.changes.empty() ? CellValue() : CellValue::fromText(row.changes)});
    return SheetTable({"Sheet Row", "User", "Action", "Changes"}, std::move(rows), "Preview");
}

// Without `succeeded` every action counts as done, as the preview assumes. An action beyond the
// end of the vector counts as not done, so it gets no undo row.
SheetTable syncUndoTable(const SyncPlan &plan, const std::vector<bool> *succeeded) {
    // Backwards: what the removals took comes back first, the users the sync made go last.
    std::vector<SheetTable::Row> rows;
    // The test comes before the decrement, so the unsigned index runs down to 0 and stops there.
    // With the results true, false, true the sheet gets the undo of action 2 and then that of
    // action 0.
    for (std::size_t i = plan.undoOfAction.size(); i-- > 0;)
        if (!succeeded || (i < succeeded->size() && (*succeeded)[i]))
            rows.push_back(plan.undoOfAction[i]);
    return SheetTable(kActionColumns, std::move(rows), kUndoSheet);
}

// Puts the plan's numbers and the limits of an undo into words for the preview workbook. The texts
// describe what planSync(), recreateAction() and writeSyncLog() do, so a change of behaviour there
// has to be carried over here.
SheetTable syncReadMe(const SyncPlan &plan) {
    std::vector<SheetTable::Row> rows;
    const auto line = [&rows](const char *sheet, const std::string &note) {
        rows.push_back({CellValue::fromText(sheet), CellValue::fromText(note)});
    };
    const char *absent = plan.absent == AbsentUsers::Keep      ? "kept"
                         : plan.absent == AbsentUsers::Disable ? "disabled"
                                                               : "deleted";
    line("Preview", "What Sync Users would do to keep the cloud in step with the " +
                        text::plural(plan.rosterRows, "row", "rows") + " of the sheet " + kSyncSheet +
                        ", judged against " + text::plural(plan.cloudUsers, "user", "users") +
                        " the cloud's user search showed. Nothing has been sent. " + syncCountsText(plan) + ".");
    line("Preview", std::string("A roster user the cloud lacks is created; one whose first or last name, enabled state "
                                "or IdP flag differs is updated (with the Password of the row when it is no IdP "
                                "user, as Update Users sends it); the others are left alone. Cloud users not in the "
                                "roster are ") +
                        absent + " (the Sheet Row is empty for them).");
    line("Preview", "Roles and device groups cannot be changed by the interface this program uses: where they differ "
                    "the Changes say so, and Sync leaves them as they are.");
    if (plan.rosterRows == 0)
        line("Preview",
             "The roster has no rows: nobody is disabled or deleted, whatever was asked for users not in it.");
    if (plan.unusableCloudUsers > 0)
        line("Preview", text::plural(plan.unusableCloudUsers, "entry", "entries") +
                            " of the user search had no user name and could not be compared; they are kept.");
    line(kUndoIfAllSucceed,
         std::string("Undoes every action, if every one succeeds: run it with \"tessaron sync-undo\" after copying it "
                     "into a workbook as the sheet ") +
             kUndoSheet + ". A sync run with --apply writes the sheet " + kUndoSheet + " into " + kSyncLogFile +
             " with only the actions that succeeded: use that one.");
    line(kUndoIfAllSucceed, "A created user is undone by a delete, an update by a restore of the values the search "
                            "showed (first and last name, e-mail address, enabled state, IdP flag; never a password), "
                            "a disable by an enable.");
    line(kUndoIfAllSucceed,
         std::string("A deleted user comes back by a create with the values the search showed. Passwords cannot be "
                     "restored: each such user who is not an IdP user has TempPassword TRUE and the Password \"") +
             kPasswordPlaceholder +
             "\", which must be replaced with a real password before the sheet is run (the check refuses it). Lost "
             "with a deleted user: the last login, whether the account was locked, and the account itself.");
    line(kUndoIfAllSucceed, "A cell cannot hold an empty text: a deleted user whose IdpUsername the search showed "
                            "empty comes back with the IdpUsername \"nan\", as Create Users sends an empty cell.");
    for (const std::string &note : plan.undoNotes)
        line(kUndoIfAllSucceed, note);
    return SheetTable({"Sheet", "Note"}, std::move(rows), "Read me");
}

void writeSyncPreview(const SyncPlan &plan, const std::string &path) {
    // The tables are handed over by address, so they are held in variables that live until the
    // workbook is written.
    const SheetTable preview = syncPreviewTable(plan);
    const SheetTable undo = syncUndoTable(plan);
    const SheetTable readMe = syncReadMe(plan);
    WriteOptions options = logWorkbookOptions();
    options.markedColumn = "Action";
    // The two actions that take a user's access away are the ones singled out for the reader.
    options.markedValues = {syncActionText(SyncAction::Disable), syncActionText(SyncAction::Delete)};
    writeSheets({{"Preview", &preview}, {kUndoIfAllSucceed, &undo}, {"Read me", &readMe}}, path, options);
}

// A limit that was given is used as it is, 0 included. Otherwise it is a tenth of the cloud's
// users, rounded down, but no more than the default: 57 users allow at most 5 removals, and fewer
// than 10 users allow none without a confirmation.
std::size_t removalLimit(std::size_t cloudUsers, std::optional<std::size_t> maxRemovals) {
    if (maxRemovals)
        return *maxRemovals;
    return std::min(kDefaultMaxRemovals, cloudUsers / 10);
}

// Returns why the removals may not be sent, or an empty text when they may.
std::string removalRefusal(const SyncPlan &plan, std::optional<std::size_t> maxRemovals,
                           std::optional<std::size_t> confirmed) {
    const std::size_t removals = plan.counts.removals();
    const std::string count = text::plural(removals, "user", "users");
    // A confirmed number has to match exactly, even below the limit, since another number means
    // the plan is not the one that was read. With 7 removals, confirming 7 lets them go whatever
    // the limit is, and confirming 6 or 8 is refused.
    if (confirmed && *confirmed != removals)
        return "The sync would disable or delete " + count + ", not " + std::to_string(*confirmed) +
               "; nothing was sent. Read the preview, then confirm with --confirm-removals " + std::to_string(removals);
    const std::size_t limit = removalLimit(plan.cloudUsers, maxRemovals);
    if (removals > limit && !confirmed)
        return "The sync would disable or delete " + count + " of " + std::to_string(plan.cloudUsers) +
               ", more than the " + std::to_string(limit) +
               " it removes unconfirmed; nothing was sent. Read the "
               "preview, then confirm with --confirm-removals " +
               std::to_string(removals);
    return {};
}

const BatchParameters &syncActionsBatch() {
    static const BatchParameters parameters = syncKind("Sync Users", kSyncSheet, kSyncLogFile);
    return parameters;
}

namespace {

// The batch's log in the sync's own layout (Sheet Row, User, Action, Status, Message) with the sheet Undo of the
// actions that succeeded. Should that fail, the batch's own log stays as the record.
void writeSyncLog(const SyncPlan &plan, const SheetTable &log, const std::string &path, Reporter &reporter) {
    // Rows of the log are matched to the plan by position: row i of the log has to be the outcome
    // of action i, as the batch was given plan.actions.
    std::vector<SheetTable::Row> rows;
    std::vector<bool> succeeded;
    for (std::size_t row = 0; row < log.rowCount(); ++row) {
        SheetTable::Row cells;
        for (const char *name : {"Sheet Row", "User", "Action", "Status", "Message"})
            cells.push_back(log.cell(name, row));
        rows.push_back(std::move(cells));
        // Anything but "Success" counts as not done, a row that was never sent included, so the
        // Undo sheet does not reverse something that did not happen.
        succeeded.push_back(log.cell("Status", row).cellText() == "Success");
    }
    const SheetTable table({"Sheet Row", "User", "Action", "Status", "Message"}, std::move(rows), kSyncSheet);
    const SheetTable undo = syncUndoTable(plan, &succeeded);
    try {
        // Goes to the path where runBatch() has just written its own log, and takes its place.
        writeSheets({{kSyncSheet, &table}, {kUndoSheet, &undo}}, path, logWorkbookOptions());
    } catch (const WorkbookError &error) {
        reporter.console(std::string(error.what()) + "; " + path +
                         " keeps the batch's own columns, without the sheet " + kUndoSheet);
        reporter.errorRecord(error);
        return;
    }
    reporter.console("The sheet " + std::string(kUndoSheet) + " of " + path + " undoes the " +
                     text::plural(undo.rowCount(), "action", "actions") + " that succeeded");
}

} // namespace

namespace {

// The guard refused the removals: nothing was sent, and the refusal is the closing message.
void refuse(SyncSummary &summary) {
    summary.ending = Ending::Failed;
    summary.message = summary.refused;
}

} // namespace

// Reads the roster and the cloud, plans, writes the preview and, only if asked to apply, sends the
// plan through applySync(). Whatever fails up to the preview ends the run before a single action
// has been sent.
SyncSummary syncUsers(const BatchFiles &files, const SyncOptions &options, RequestPort &port, Reporter &reporter) {
    SyncSummary summary;
    summary.previewPath = syncPreviewPath(files.logPath);
    summary.logPath = files.logPath.empty() ? kSyncLogFile : files.logPath;
    const bool completed = guarded(reporter, summary, [&] {
        const SheetTable roster = readSheet(files.inputPath, kSyncSheet);
        port.startBatch();
        // Checked before the users are read, so that a faulty roster is refused without waiting
        // for the cloud. planSync() checks again, as it can be called on its own.
        if (const std::vector<SheetFault> faults = rosterFaults(roster); !faults.empty())
            refuseRoster(faults, &summary.ending);
        const std::unique_ptr<CloudUsers> cloud =
            readCloudUsers(files.baseUri, port, reporter, UsersExportLimits{}, summary, "Sync Users", "The sync",
                           "nothing was sent or written");
        // Returns normally, so `completed` may still be true; the plan that is missing is what
        // ends the run further down.
        if (!cloud)
            return;
        reporter.progress("Sync Users: comparing " + text::plural(roster.rowCount(), "row", "rows") + " with " +
                          text::plural(cloud->size(), "user", "users"));
        try {
            // An OperationError from here means that the roster cannot be used, which the
            // exception does not say itself. The ending is set, and the exception goes on to
            // guarded() for reporting.
            summary.plan = planSync(roster, *cloud, options.absent);
        } catch (const OperationError &) {
            summary.ending = Ending::SheetFaults;
            throw;
        }
        // Written before anything is applied: if the workbook cannot be written the exception ends
        // the run, so no sync is sent without its preview.
        writeSyncPreview(*summary.plan, summary.previewPath);
        summary.previewWritten = true;
        summary.file = summary.previewPath;
        const std::string counts = syncCountsText(*summary.plan);
        reporter.console("Sync Users: " + counts);
        reporter.progress("Sync Users: " + counts + ". Preview: " + summary.previewPath);
        if (!options.apply) {
            summary.message = exportSuccessMessage(summary.previewPath);
            summary.details = counts;
        }
    });
    if (!completed) {
        reporter.progress("Sync Users: failed, see the console or info.log");
        return summary;
    }
    if (!options.apply || !summary.plan || !summary.refused.empty())
        return summary;
    // The users were read once: the batch sends the actions decided from them.
    SyncSummary applied = applySync(*summary.plan, files, options, port, reporter);
    // applySync() starts a summary of its own, so what is known of the preview is carried over.
    // The plan is moved only now, as applySync() worked on it by reference.
    applied.previewPath = summary.previewPath;
    applied.previewWritten = true;
    applied.plan = std::move(summary.plan);
    return applied;
}

SyncSummary applySync(const SyncPlan &plan, const BatchFiles &files, const SyncOptions &options, RequestPort &port,
                      Reporter &reporter) {
    SyncSummary summary;
    summary.logPath = files.logPath.empty() ? kSyncLogFile : files.logPath;
    // Comes before anything is sent. A refusal leaves `applied` false and ends as failed, with the
    // reason both on the console and as the message.
    summary.refused = removalRefusal(plan, options.maxRemovals, options.confirmRemovals);
    if (!summary.refused.empty()) {
        reporter.console(summary.refused);
        refuse(summary);
        return summary;
    }
    BatchFiles batchFiles = files;
    // The path is settled here, so that runBatch() and writeSyncLog() work on the same file even
    // when the caller gave none.
    batchFiles.logPath = summary.logPath;
    // The batch is to make no undo of its own: writeSyncLog() adds the sheet from the plan, which
    // knows the values from before the sync.
    batchFiles.undo = false;
    // Only a pointer is handed over, so the plan has to stay alive and unchanged until runBatch()
    // returns.
    batchFiles.prepared = &plan.actions;
    std::optional<SheetTable> log;
    summary.applied = true;
    summary.batch = runBatch(syncActionsBatch(), batchFiles, port, reporter, log);
    // Copies the batch's ending, messages and other Outcome members into the summary and leaves
    // the sync's own members alone.
    static_cast<Outcome &>(summary) = summary.batch;
    // Without a written log there is nothing to replace.
    if (summary.batch.logWritten && log)
        writeSyncLog(plan, *log, summary.logPath, reporter);
    return summary;
}

// Runs an Undo sheet as a batch of its own, under the same guard on removals as a sync. There is
// no plan here, so the removals are counted from the sheet itself.
SyncSummary runSyncUndo(const BatchFiles &files, const SyncOptions &options, RequestPort &port, Reporter &reporter) {
    SyncSummary summary;
    summary.logPath = files.logPath.empty() ? syncUndoBatch().logFile : files.logPath;
    // Declared outside the lambda, because the batch still reads it through a pointer after
    // guarded() has returned.
    SheetTable undo;
    const bool completed = guarded(reporter, summary, [&] {
        undo = readSheet(files.inputPath, kUndoSheet);
        std::size_t removals = 0;
        // Counts the deletes, which undo the creates of a sync; the other undo actions planSync()
        // writes are create, restore and enable. A sheet without the column Action counts none
        // here.
        for (std::size_t row = 0; row < undo.rowCount(); ++row)
            if (undo.hasColumn("Action") && undo.cell("Action", row).cellText() == "delete")
                ++removals;
        SyncPlan counted;
        counted.counts.remove = removals;
        // A tenth of this number is kDefaultMaxRemovals again, so removalLimit() returns just that
        // unless the caller gave a limit.
        counted.cloudUsers = 10 * kDefaultMaxRemovals; // the cloud's size is not read: the fixed limit applies
        summary.refused = removalRefusal(counted, options.maxRemovals, options.confirmRemovals);
        if (!summary.refused.empty()) {
            reporter.console(summary.refused);
            refuse(summary);
        }
    });
    if (!completed || !summary.refused.empty())
        return summary;
    BatchFiles batchFiles = files;
    batchFiles.logPath = summary.logPath;
    batchFiles.undo = false;
    batchFiles.prepared = &undo;
    std::optional<SheetTable> log;
    summary.applied = true;
    // Unlike after applySync(), the log stays as the batch wrote it, without a sheet that would
    // undo the undo.
    summary.batch = runBatch(syncUndoBatch(), batchFiles, port, reporter, log);
    static_cast<Outcome &>(summary) = summary.batch;
    return summary;
}
