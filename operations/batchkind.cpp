// The three batch kinds as data.
#include "operations/batchkind.h"

#include "operations/batchsteps.h"

// The description is built by a lambda on the first call and kept in a function-local static, so
// each later call returns the same object and its address stays valid for the program's life. The
// other two kinds are built the same way. Callers get it const: nothing changes a kind once it is
// built.
const BatchKind &createUsersBatch() {
    static const BatchKind kind = [] {
        BatchKind k;
        k.title = "Create Users";
        k.inputSheet = "CreateUser";
        k.rowStep = createUserRow;
        k.traceResponse = true;
        k.logFile = "Create User Log.xlsx";
        k.logSheet = "CreateUser";
        // The log file's name is written out here again, so a new logFile needs the same change in
        // this text.
        k.successMessage = "Operation Successful. Please refer Create User Log.xlsx file for the details";
        // The method and the call below are set separately and have to agree: Post goes with
        // PostWithData here, Patch with PatchWithData and Delete with Delete in the other kinds.
        k.method = BatchMethod::Post;
        k.command = "create";
        k.helpLine = "create one user per row";
        k.helpSummary = "Creates one user per row";
        k.call = RequestCall::PostWithData;
        k.target = KindTarget::Users;
        // The order matters: it is the reading order, and columnNames hands it on as the sheet's
        // column order. Exactly one column is UserName, the one userColumn finds.
        k.columns = {{"Email", CellUse::UserName},    {"FirstName", CellUse::Text},    {"LastName", CellUse::Text},
                     {"Roles", CellUse::Json},        {"DeviceGroups", CellUse::Json}, {"Enabled", CellUse::Text},
                     {"TempPassword", CellUse::Text}, {"IsIdpUser", CellUse::Text},    {"IdpUsername", CellUse::Text},
                     {"Password", CellUse::Password}};
        // Each second name must match a column above. Email is carried twice, as username and as
        // email, so ten columns make eleven members.
        k.body = {{"username", "Email"},      {"firstName", "FirstName"},
                  {"lastName", "LastName"},   {"email", "Email"},
                  {"roles", "Roles"},         {"deviceGroups", "DeviceGroups"},
                  {"enabled", "Enabled"},     {"tempPassword", "TempPassword"},
                  {"isIdpUser", "IsIdpUser"}, {"idpUsername", "IdpUsername"},
                  {"password", "Password"}};
        k.traceTarget = true;
        k.previewFile = "Create User Preview.xlsx";
        // TempPassword and Password are sent but never shown.
        k.compared = {{"FirstName", "firstName", Comparison::Text},
                      {"LastName", "lastName", Comparison::Text},
                      {"Email", "email", Comparison::Text},
                      {"Roles", "roles", Comparison::List},
                      {"DeviceGroups", "deviceGroups", Comparison::List},
                      {"Enabled", "enabled", Comparison::Boolean},
                      {"IsIdpUser", "isIdpUser", Comparison::Boolean},
                      {"IdpUsername", "idpUsername", Comparison::Text}};
        // The function itself is stored, not called. Create names delete as its undo and delete
        // names create, so calling it here would come back into this static while it is still
        // being built.
        k.undoKind = deleteUsersBatch;
        k.undoEffect = "Removes the users this batch creates";
        // Begins with a space because it follows other text on the Read me's line. The other kinds
        // leave the caveat empty.
        k.undoCaveat = " A user that exists already is not changed by Create Users and is not on it; nothing else "
                       "needs restoring.";
        return k;
    }();
    return kind;
}

// Unlike creating, this kind reads no Roles, DeviceGroups or IdpUsername, so an update sends none
// of them.
const BatchKind &updateUsersBatch() {
    static const BatchKind kind = [] {
        BatchKind k;
        k.title = "Update Users";
        k.inputSheet = "UpdateUser";
        k.rowStep = updateUserRow;
        k.traceResponse = true;
        k.logFile = "Update User Log.xlsx";
        k.logSheet = "UpdateUser";
        k.successMessage = "Operation Successful. Please refer Update User Log.xlsx file for the details";
        k.method = BatchMethod::Patch;
        k.command = "update";
        k.helpLine = "change one user per row";
        k.helpSummary = "Changes one user per row";
        k.call = RequestCall::PatchWithData;
        k.target = KindTarget::Users;
        // IsIdpUser has to stand before Password, whose reading depends on it: a row with false
        // there must have a password, and a row with true has none read.
        k.columns = {{"Email", CellUse::UserName},
                     {"FirstName", CellUse::Text},
                     {"LastName", CellUse::Text},
                     {"Enabled", CellUse::Text},
                     {"TempPassword", CellUse::Text},
                     {"IsIdpUser", CellUse::Text},
                     // An IdP user signs in at the identity provider: there is no password of the cloud to set.
                     {"Password", CellUse::Password, "IsIdpUser"}};
        // Email again fills both username and email, so seven columns make eight members, with
        // password having a cell to carry only in rows where that column is read.
        k.body = {{"username", "Email"},      {"firstName", "FirstName"}, {"lastName", "LastName"},
                  {"email", "Email"},         {"enabled", "Enabled"},     {"tempPassword", "TempPassword"},
                  {"isIdpUser", "IsIdpUser"}, {"password", "Password"}};
        k.previewFile = "Update User Preview.xlsx";
        // TempPassword is sent but never shown.
        k.compared = {{"FirstName", "firstName", Comparison::Text},
                      {"LastName", "lastName", Comparison::Text},
                      {"Email", "email", Comparison::Text},
                      {"Enabled", "enabled", Comparison::Boolean},
                      {"IsIdpUser", "isIdpUser", Comparison::Boolean}};
        // An update is its own undo: the same kind run again with the earlier values. Storing the
        // function's address is harmless while this static is still being built.
        k.undoKind = updateUsersBatch;
        k.undoEffect = "Sets back the values the user search showed before the batch";
        return k;
    }();
    return kind;
}

// The user is named in the target's query instead of a body, so body stays empty, and with no
// compared fields the preview has nothing to compare.
const BatchKind &deleteUsersBatch() {
    static const BatchKind kind = [] {
        BatchKind k;
        k.title = "Delete Users";
        k.inputSheet = "DeleteUser";
        k.rowStep = deleteUserRow;
        k.traceResponse = false;
        k.logFile = "Delete User Log.xlsx";
        k.logSheet = "DeleteUser";
        k.successMessage = "Operation Successful. Please refer Delete User Log.xlsx file for the details";
        k.method = BatchMethod::Delete;
        k.command = "delete";
        k.helpLine = "remove one user per row";
        k.helpSummary = "Removes the user named in each row";
        k.call = RequestCall::Delete;
        k.target = KindTarget::UserQuery;
        // The sheet's only column is called UserID here, not Email, which is why code that needs
        // the user's column asks userColumn instead of assuming a name.
        k.columns = {{"UserID", CellUse::UserName}};
        k.previewFile = "Delete User Preview.xlsx";
        k.undoKind = createUsersBatch;
        k.undoEffect = "Creates the deleted users again with the values the user search showed";
        return k;
    }();
    return kind;
}

// Building the list builds all three kinds. It holds pointers to their statics, which outlive any
// use of the list, so callers never free them. A new kind must be added here, or neither lookup
// below finds it.
const std::vector<const BatchKind *> &batchKinds() {
    static const std::vector<const BatchKind *> kinds = {&createUsersBatch(), &updateUsersBatch(), &deleteUsersBatch()};
    return kinds;
}

// The comparison is exact, including case: "Create Users" is found, "create users" gives null, so
// the result needs a check before use.
const BatchKind *batchKindTitled(const std::string &title) {
    for (const BatchKind *kind : batchKinds())
        if (kind->title == title)
            return kind;
    return nullptr;
}

// Works like the title lookup but on the command word: "update" gives the Update Users kind.
// Commands must stay distinct, since the first match wins.
const BatchKind *batchKindOfCommand(const std::string &command) {
    for (const BatchKind *kind : batchKinds())
        if (kind->command == command)
            return kind;
    return nullptr;
}

// Includes columns that are read only in some rows, such as Password when updating, because the
// sheet needs them whatever a single row holds.
std::vector<std::string> columnNames(const BatchKind &kind) {
    std::vector<std::string> names;
    names.reserve(kind.columns.size());
    for (const KindColumn &column : kind.columns)
        names.emplace_back(column.name);
    return names;
}

// Gives "Email" for create and update and "UserID" for delete. A kind without a UserName column
// gives an empty string, never null. The names are string literals, so the pointer stays valid.
const char *userColumn(const BatchKind &kind) {
    for (const KindColumn &column : kind.columns)
        if (column.use == CellUse::UserName)
            return column.name;
    return "";
}
