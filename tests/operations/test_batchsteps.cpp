// Row steps of the batch operations and their log table, without a window or a network.
#include "operations/batchsteps.h"
#include "operations/operationerror.h"
#include "tests/support/cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Base target handed to every row step. Create and update requests carry it unchanged, while a
// delete request appends its query to it.
const std::string kUsersTarget = "https://acme.app.tessaron.com/api/v1/users";

// One CreateUser row; columns deliberately out of the body's order, with an extra column.
SheetTable createSheet(const CellValue &roles, const CellValue &deviceGroups, std::size_t copies = 1) {
    // Names and cells are matched by position only, so a column added or moved here must be added
    // or moved in the row below as well. LastName and IdpUsername are left empty on purpose: they
    // show what an empty cell becomes in the body.
    const std::vector<std::string> columns = {"Notes",        "Password",  "Email",        "Roles",
                                              "FirstName",    "Enabled",   "DeviceGroups", "LastName",
                                              "TempPassword", "IsIdpUser", "IdpUsername"};
    const SheetTable::Row row = {text("not sent"),
                                 text("S3cret!pw"),
                                 text("ann@example.com"),
                                 roles,
                                 text("Ann"),
                                 boolean(true),
                                 deviceGroups,
                                 kEmpty,
                                 boolean(false),
                                 number(0),
                                 kEmpty};
    // The same row is repeated `copies` times, which lets a test pick a later row and see its
    // number in a failure message.
    return SheetTable(columns, std::vector<SheetTable::Row>(copies, row), "CreateUser");
}

// One UpdateUser row. The IsIdpUser cell decides whether the row step needs the password, and
// `withPassword` decides whether the sheet has that column at all, so the two can be set against
// each other.
SheetTable updateSheet(const CellValue &isIdpUser, bool withPassword = true) {
    std::vector<std::string> columns = {"Email", "FirstName", "LastName", "Enabled", "TempPassword", "IsIdpUser"};
    SheetTable::Row row = {text("bob@example.com"), text("Bob"), text("Stone"), boolean(false), text("no"), isIdpUser};
    if (withPassword) {
        // Name and cell both go in at the front, which keeps the two lists aligned. Password then
        // stands first in the sheet although the body sends it last, so a body that merely
        // followed the sheet's order would fail the test.
        columns.insert(columns.begin(), "Password");
        row.insert(row.begin(), text("Upd4te!pw"));
    }
    return SheetTable(columns, {row}, "UpdateUser");
}

// The names come in the order the body holds them, because ordered_json keeps insertion order
// where plain nlohmann::json would sort the keys. Comparing the result with a list therefore
// checks order as well as presence.
std::vector<std::string> memberNames(const nlohmann::ordered_json &body) {
    std::vector<std::string> names;
    for (const auto &member : body.items())
        names.push_back(member.key());
    return names;
}

// Joins the traces, each ended by a line break, so that one search covers them all. The tests use
// it mostly to show that a password is in none of them.
std::string allTraces(const RowRequest &request) {
    std::string joined;
    for (const std::string &trace : request.traces)
        joined += trace + "\n";
    return joined;
}

// Gives the message of the OperationError the step throws. An exception of another type is not
// caught and fails the test by itself. A step that returns normally gives a fixed text, so a
// comparison with an expected message fails legibly.
std::string failureOf(const std::function<void()> &step) {
    try {
        step();
    } catch (const OperationError &error) {
        return error.what();
    }
    return "(no failure)";
}

} // namespace

TEST(CreateUserRow, BuildsTheElevenMembersFromCellTextsInOrder) {
    const SheetTable sheet = createSheet(text(R"(["Admin", "Tester"])"), text("[]"));
    const RowRequest request = createUserRow(RowCells(sheet, 0), kUsersTarget);

    ASSERT_TRUE(request.body.has_value());
    // The comparison is of the exact text, so member order counts too. The Email cell fills both
    // username and email. Only roles and deviceGroups are JSON values; every other cell goes as a
    // string: TRUE as "True", the number 0 as "0", and an empty cell as "nan".
    EXPECT_EQ(request.body->dump(),
              R"({"username":"ann@example.com","firstName":"Ann","lastName":"nan","email":"ann@example.com",)"
              R"("roles":["Admin","Tester"],"deviceGroups":[],"enabled":"True","tempPassword":"False",)"
              R"("isIdpUser":"0","idpUsername":"nan","password":"S3cret!pw"})");
    EXPECT_EQ(request.target, kUsersTarget);
    // The password is listed as a secret of the request. It does belong in the body, but the
    // search at the end of this test requires that no trace shows it.
    EXPECT_EQ(request.secrets, std::vector<std::string>{"S3cret!pw"});
    const std::string traces = allTraces(request);
    EXPECT_NE(traces.find("\"username\":\"ann@example.com\""), std::string::npos);
    EXPECT_NE(traces.find(kUsersTarget), std::string::npos);
    EXPECT_EQ(traces.find("S3cret!pw"), std::string::npos);
}

TEST(CreateUserRow, SendsTheParsedJsonValueOfRolesWhateverItIs) {
    // The cell need not hold a list: a string, a number, null or an object is passed on as parsed.
    // The object has z before a, to show that its members are not sorted on the way.
    const struct {
        std::string cell;
        nlohmann::ordered_json sent;
    } cases[] = {
        {R"(["A","B"])", nlohmann::ordered_json::array({"A", "B"})},
        {R"("single")", "single"},
        {"42", 42},
        {"null", nullptr},
        {R"({"z":1,"a":2})", nlohmann::ordered_json::parse(R"({"z":1,"a":2})")},
    };
    for (const auto &c : cases) {
        // The same cell goes into both JSON columns, so each case covers both. The sheet is a
        // temporary that is gone after this statement, so the request examined below must not
        // depend on it.
        const RowRequest request = createUserRow(RowCells(createSheet(text(c.cell), text(c.cell)), 0), kUsersTarget);
        EXPECT_EQ(request.body->at("roles"), c.sent) << c.cell;
        EXPECT_EQ(request.body->at("deviceGroups").dump(), c.sent.dump()) << c.cell;
    }
}

TEST(CreateUserRow, EmptyPasswordCellSendsNanAndRegistersNoSecret) {
    SheetTable sheet = createSheet(text("[]"), text("[]"));
    // setColumn takes one value for each row, and this sheet has one row.
    sheet.setColumn("Password", {kEmpty});
    const RowRequest request = createUserRow(RowCells(sheet, 0), kUsersTarget);
    EXPECT_EQ(request.body->at("password"), "nan");
    // The member is still sent, with the text of an empty cell, but that text is not a password
    // and must not be registered as one.
    EXPECT_TRUE(request.secrets.empty());
}

TEST(CreateUserRow, FailuresNameTheSheetRowAndTheColumn) {
    // The expected text is searched for within the message, so the later cases can leave out the
    // row part. "True" fails because JSON spells it in lower case. The last case has a valid Roles
    // cell, so that parsing gets as far as DeviceGroups, whose list is not closed.
    const struct {
        CellValue roles;
        CellValue deviceGroups;
        std::string expected;
    } cases[] = {
        {kEmpty, text("[]"), R"(Row 3 of 3 (sheet row 4), column "Roles": the cell text "nan" is not JSON)"},
        {boolean(true), text("[]"), R"(Row 3 of 3 (sheet row 4), column "Roles": the cell text "True" is not JSON)"},
        {text("Admin"), text("[]"), R"(column "Roles": the cell text "Admin" is not JSON)"},
        {text("[]"), text(R"(["open")"), R"(column "DeviceGroups": the cell text "["open"" is not JSON)"},
    };
    for (const auto &c : cases) {
        // With three copies, index 2 is row 3 of 3. It is sheet row 4 because the header takes
        // sheet row 1.
        const SheetTable sheet = createSheet(c.roles, c.deviceGroups, 3);
        EXPECT_NE(failureOf([&] { createUserRow(RowCells(sheet, 2), kUsersTarget); }).find(c.expected),
                  std::string::npos)
            << c.expected;
    }
}

TEST(CreateUserRow, MissingColumnFailsBeforeAnythingIsBuilt) {
    // Enabled, Password and other columns are absent too. Roles is the one named because it comes
    // first in the body's order among those the sheet lacks: username, firstName, lastName and
    // email all find their column.
    const SheetTable sheet({"Email", "FirstName", "LastName", "DeviceGroups"},
                           {{text("a@b.c"), text("A"), text("B"), text("[]")}}, "CreateUser");
    EXPECT_EQ(failureOf([&] { createUserRow(RowCells(sheet, 0), kUsersTarget); }),
              R"(Row 1 of 1 (sheet row 2), column "Roles": the sheet CreateUser has no such column)");
}

TEST(UpdateUserRow, PasswordIsSentLastExactlyWhenIsIdpUserEqualsFalse) {
    const std::vector<std::string> seven = {"username", "firstName",    "lastName", "email",
                                            "enabled",  "tempPassword", "isIdpUser"};
    // The password may only be added at the end; the seven members before it keep their order in
    // both cases.
    std::vector<std::string> eight = seven;
    eight.push_back("password");
    // The value of the cell decides, not its text. Boolean FALSE and the text "False" are both
    // sent as "False", yet only the boolean brings the password along. The number 0 equals false
    // and counts as well, while an empty cell does not.
    const struct {
        const char *name;
        CellValue isIdpUser;
        std::string sentIsIdpUser;
        bool sendsPassword;
    } cases[] = {
        {"boolean TRUE", boolean(true), "True", false},
        {"boolean FALSE", boolean(false), "False", true},
        {"number 0", number(0), "0", true},
        {"number 1", number(1), "1", false},
        {"empty", kEmpty, "nan", false},
        {"text False", text("False"), "False", false},
    };
    for (const auto &c : cases) {
        const RowRequest request = updateUserRow(RowCells(updateSheet(c.isIdpUser), 0), kUsersTarget);
        EXPECT_EQ(memberNames(*request.body), c.sendsPassword ? eight : seven) << c.name;
        EXPECT_EQ(request.body->at("isIdpUser"), c.sentIsIdpUser) << c.name;
        EXPECT_EQ(request.body->at("enabled"), "False") << c.name;
        // A password that is not sent is not registered as a secret either, although the sheet
        // holds it in every case.
        EXPECT_EQ(request.secrets, c.sendsPassword ? std::vector<std::string>{"Upd4te!pw"} : std::vector<std::string>{})
            << c.name;
        if (c.sendsPassword) {
            EXPECT_EQ(request.body->at("password"), "Upd4te!pw") << c.name;
        }
        // Checked for every case, since the sheet has the password even where the body leaves it
        // out.
        EXPECT_EQ(allTraces(request).find("Upd4te!pw"), std::string::npos) << c.name;
        EXPECT_EQ(request.target, kUsersTarget);
    }
}

TEST(UpdateUserRow, PasswordColumnIsLookedUpOnlyWhenNeeded) {
    // A sheet without the column is accepted as long as its rows do not need it. With a false
    // condition the same sheet fails, and the message names Password.
    EXPECT_NO_THROW(updateUserRow(RowCells(updateSheet(boolean(true), false), 0), kUsersTarget));
    EXPECT_EQ(failureOf([] { updateUserRow(RowCells(updateSheet(boolean(false), false), 0), kUsersTarget); }),
              R"(Row 1 of 1 (sheet row 2), column "Password": the sheet UpdateUser has no such column)");
}

TEST(DeleteUserRow, TargetCarriesThePercentEncodedCellText) {
    // Letters, digits and the marks - . _ ~ stay as they are, and everything else is encoded byte
    // by byte from its UTF-8 form. So "ë" gives two groups, %C3%AB, and a space gives %20. A plus
    // sign must become %2B, because many servers read a bare one in a query as a space.
    const struct {
        CellValue userId;
        std::string query;
    } cases[] = {
        {text("a+b@example.com"), "a%2Bb%40example.com"},
        {text("Zoë Doe"), "Zo%C3%AB%20Doe"},
        {text("x-y.z_w~"), "x-y.z_w~"},
        {number(7), "7"},
    };
    for (const auto &c : cases) {
        const SheetTable sheet({"UserID"}, {{c.userId}}, "DeleteUser");
        const RowRequest request = deleteUserRow(RowCells(sheet, 0), kUsersTarget);
        EXPECT_EQ(request.target, kUsersTarget + "?username=" + c.query);
        EXPECT_FALSE(request.body.has_value());
        EXPECT_NE(allTraces(request).find(c.userId.cellText()), std::string::npos);
    }
    const SheetTable noColumn({"Email"}, {{text("a@b.c")}}, "DeleteUser");
    EXPECT_NE(failureOf([&] { deleteUserRow(RowCells(noColumn, 0), kUsersTarget); }).find(R"(column "UserID")"),
              std::string::npos);
}

// A formula that no spreadsheet program has computed, and an empty cell naming the user, would send "nan": the
// check refuses them by sheet row and column before anything is sent, in every column for the formula.
TEST(SheetCheck, RefusesFormulasWithoutValueAndEmptyUserNames) {
    const CellValue formula = CellValue::unsavedFormula();
    const std::string unsaved = kUnsavedFormulaReason;
    const std::string nan = "the cell is empty: the request would name the user \"nan\"";
    struct Case {
        const char *name;
        const BatchParameters &batch;
        SheetTable sheet;
        std::vector<std::pair<std::string, std::string>> faults; // column, reason, for sheet row 2
    };
    // Each sheet below starts as one that passes the check and has a single column spoiled, so the
    // case expects exactly that one fault.
    SheetTable createFormulaEmail = createSheet(text("[]"), text("[]"));
    createFormulaEmail.setColumn("Email", {formula});
    SheetTable createFormulaRoles = createSheet(formula, text("[]"));
    SheetTable createFormulaNotes = createSheet(text("[]"), text("[]"));
    createFormulaNotes.setColumn("Notes", {formula});
    SheetTable createEmptyEmail = createSheet(text("[]"), text("[]"));
    createEmptyEmail.setColumn("Email", {kEmpty});
    // With IsIdpUser true the password plays no part, which leaves the empty Email as the only
    // possible fault.
    SheetTable updateEmptyEmail = updateSheet(boolean(true));
    updateEmptyEmail.setColumn("Email", {kEmpty});
    // IsIdpUser has to be false here: only then does the row step read the password, and this case
    // also expects the row step to refuse the formula.
    SheetTable updateFormulaPassword = updateSheet(boolean(false));
    updateFormulaPassword.setColumn("Password", {formula});
    const Case cases[] = {
        {"Email read twice, one fault", createUsersBatch(), createFormulaEmail, {{"Email", unsaved}}},
        {"Roles not parsed as JSON", createUsersBatch(), createFormulaRoles, {{"Roles", unsaved}}},
        {"a column that is not sent", createUsersBatch(), createFormulaNotes, {{"Notes", unsaved}}},
        {"empty Email, create", createUsersBatch(), createEmptyEmail, {{"Email", nan}}},
        {"empty Email, update", updateUsersBatch(), updateEmptyEmail, {{"Email", nan}}},
        {"the password of an update", updateUsersBatch(), updateFormulaPassword, {{"Password", unsaved}}},
        {"empty UserID", deleteUsersBatch(), SheetTable({"UserID"}, {{kEmpty}}, "DeleteUser"), {{"UserID", nan}}},
        {"formula UserID",
         deleteUsersBatch(),
         SheetTable({"UserID"}, {{formula}}, "DeleteUser"),
         {{"UserID", unsaved}}},
        {"an empty cell elsewhere is no fault", createUsersBatch(), createSheet(text("[]"), text("[]")), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> found;
        for (const SheetFault &fault : checkSheet(c.batch, c.sheet)) {
            // The single data row lies directly under the header, which makes it sheet row 2.
            EXPECT_EQ(fault.sheetRow, 2u);
            found.emplace_back(fault.column, fault.reason);
        }
        EXPECT_EQ(found, c.faults);
        // The row step itself refuses a cell it reads the same way, before a request is made.
        if (!c.faults.empty() && c.faults[0].first != "Notes") {
            // Notes is left out because it is not sent: the row step does not read that cell, and
            // only the check of the whole sheet finds the formula in it. For the other columns,
            // the row step's message must carry the same reason as the check.
            EXPECT_NE(failureOf([&] {
                          c.batch.rowStep(RowCells(c.sheet, 0), kUsersTarget, {});
                      }).find("column \"" + c.faults[0].first + "\": " + c.faults[0].second),
                      std::string::npos);
        }
    }
}

TEST(LogTable, FillsStatusAndMessageInPlaceOrAfterTheLastColumnAndEmptiesPasswords) {
    SheetTable earlierLog({"Email", "Status", "Password", "Extra"},
                          {{text("a@b.c"), text("Success"), kEmpty, number(3)},
                           {text("d@e.f"), text("Failed"), text("pw"), boolean(true)}},
                          "CreateUser");
    // One status and one message for each row, in row order. Status already exists and is
    // overwritten where it stands; Message does not, so it is added after Extra. The password "pw"
    // of the second row must be gone afterwards, while the other cells keep their values.
    makeLogTable(earlierLog, {"Failed", "Success"}, {"{\"error\":\"exists\"}", "Success"});
    EXPECT_EQ(earlierLog.columnNames(), (std::vector<std::string>{"Email", "Status", "Password", "Extra", "Message"}));
    EXPECT_EQ(earlierLog.rows()[0],
              (SheetTable::Row{text("a@b.c"), text("Failed"), kEmpty, number(3), text("{\"error\":\"exists\"}")}));
    EXPECT_EQ(earlierLog.rows()[1],
              (SheetTable::Row{text("d@e.f"), text("Success"), kEmpty, boolean(true), text("Success")}));

    // A sheet without rows still gets both columns, so its log has the same shape as the others.
    SheetTable headerOnly({"UserID"}, {}, "DeleteUser");
    makeLogTable(headerOnly, {}, {});
    EXPECT_EQ(headerOnly.columnNames(), (std::vector<std::string>{"UserID", "Status", "Message"}));
    EXPECT_EQ(headerOnly.rowCount(), 0u);
}

namespace {

// A sheet of one row holding exactly the kind's columns: the user column names a user, JSON columns hold a list, the
// column a condition looks at holds `condition`, every other column a text.
SheetTable kindSheet(const BatchKind &kind, bool condition) {
    SheetTable::Row row;
    for (const KindColumn &column : kind.columns) {
        bool looked = false;
        // Finds out whether some column's condition refers to this one. onlyWhenFalse is tested
        // first because a std::string must not be built from a null pointer, and the std::string
        // makes this a comparison of texts rather than of addresses.
        for (const KindColumn &other : kind.columns)
            looked = looked || (other.onlyWhenFalse && column.name == std::string(other.onlyWhenFalse));
        // The use of a column is looked at before `looked`, so a condition column that held JSON
        // or the user name would not get `condition`. That is no loss, since
        // NamesAreUniqueAndTheUndoComesBack requires condition columns to be plain text.
        row.push_back(column.use == CellUse::UserName ? text("kim@example.com")
                      : column.use == CellUse::Json   ? text(R"(["A"])")
                      : looked                        ? boolean(condition)
                                                      : text(std::string(column.name) + " text"));
    }
    return SheetTable(columnNames(kind), {row}, kind.inputSheet);
}

} // namespace

// The description of a kind is what the check asks for and what the row sends: every column it names is required
// (a conditional one only where its condition holds), no other column is, and the body carries its members in order.
TEST(BatchKind, TheCheckAndTheRequestFollowTheDescriptionOfEachKind) {
    const struct {
        const BatchKind &kind;
        const char *method;
        const char *target;
    } cases[] = {
        {createUsersBatch(), "POST", "https://acme.app.tessaron.com/api/v1/users"},
        {updateUsersBatch(), "PATCH", "https://acme.app.tessaron.com/api/v1/users"},
        {deleteUsersBatch(), "DELETE", "https://acme.app.tessaron.com/api/v1/users?username=kim%40example.com"},
    };
    // A kind added to the program without a case here makes this fail, so no kind goes untested.
    ASSERT_EQ(std::size(cases), batchKinds().size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind.title);
        // The condition is false here, so conditional columns are needed as well and the body must
        // hold every member of the description.
        const SheetTable full = kindSheet(c.kind, false);
        EXPECT_TRUE(checkSheet(c.kind, full).empty()) << faultList(checkSheet(c.kind, full));
        const RowRequest request = c.kind.rowStep(RowCells(full, 0), kUsersTarget, {});
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        // The user name is kept as the cell has it, even for a delete, where the target carries it
        // encoded.
        EXPECT_EQ(request.userName, "kim@example.com");
        std::vector<std::string> members;
        for (const BodyMember &member : c.kind.body)
            members.push_back(member.member);
        // A request without a body counts as having no members, which is right only for a kind
        // whose description lists none.
        EXPECT_EQ(request.body ? memberNames(*request.body) : std::vector<std::string>(), members);
        // What readBatchRow gives the preview is what the request sends.
        const BatchRow read = readBatchRow(c.kind, RowCells(full, 0));
        EXPECT_EQ(read.body, request.body);

        for (const KindColumn &column : c.kind.columns) {
            SCOPED_TRACE(column.name);
            SheetTable without = full;
            std::vector<std::string> names = columnNames(c.kind);
            // kindSheet lays out its cells in the order of the kind's columns, the same order as
            // columnNames, so this one index serves for removing both the name and the cell.
            const auto at = std::find(names.begin(), names.end(), column.name) - names.begin();
            names.erase(names.begin() + at);
            SheetTable::Row row = full.rows()[0];
            row.erase(row.begin() + at);
            without = SheetTable(names, {row}, c.kind.inputSheet);
            const std::vector<SheetFault> faults = checkSheet(c.kind, without);
            ASSERT_EQ(faults.size(), 1u) << faultList(faults);
            // A column that is not there is a fault of the sheet as a whole and is reported with
            // row 0, unlike a bad cell, which is reported with its own sheet row.
            EXPECT_EQ(faults[0].sheetRow, 0u);
            EXPECT_EQ(faults[0].column, column.name);
            EXPECT_NE(failureOf([&] {
                          c.kind.rowStep(RowCells(without, 0), kUsersTarget, {});
                      }).find(std::string("column \"") + column.name + "\""),
                      std::string::npos);
            if (column.onlyWhenFalse) {
                // Where the condition does not hold the column is neither needed nor sent.
                SheetTable unconditioned = kindSheet(c.kind, true);
                // `names` has already lost the column, so the cell at the same index has to go
                // before the two fit together again.
                SheetTable::Row kept = unconditioned.rows()[0];
                kept.erase(kept.begin() + at);
                unconditioned = SheetTable(names, {kept}, c.kind.inputSheet);
                EXPECT_TRUE(checkSheet(c.kind, unconditioned).empty());
                const RowRequest sent = c.kind.rowStep(RowCells(unconditioned, 0), kUsersTarget, {});
                ASSERT_TRUE(sent.body);
                // Only the member fed by the removed column may be absent. For an update without
                // Password and with IsIdpUser true, that leaves the other seven.
                for (const BodyMember &member : c.kind.body)
                    EXPECT_EQ(sent.body->contains(member.member), member.column != std::string(column.name))
                        << member.member;
            }
        }
    }
}

// What the rest of the program finds by name is unique to one kind, and each kind's undo is fed to a kind whose own
// undo comes back to it; what the preview compares is what the kind sends.
TEST(BatchKind, NamesAreUniqueAndTheUndoComesBack) {
    // Inserting a value that a set already has gives false, so a name shared by two kinds fails at
    // the second of them.
    std::set<std::string> titles, commands, sheets, logs, previews;
    for (const BatchKind *kind : batchKinds()) {
        SCOPED_TRACE(kind->title);
        EXPECT_TRUE(titles.insert(kind->title).second);
        EXPECT_TRUE(commands.insert(kind->command).second);
        EXPECT_TRUE(sheets.insert(kind->inputSheet).second);
        EXPECT_TRUE(logs.insert(kind->logFile).second);
        EXPECT_TRUE(previews.insert(kind->previewFile).second);
        // Both lookups must return the very object from the list, not an equal copy, because
        // pointers are compared.
        EXPECT_EQ(batchKindTitled(kind->title), kind);
        EXPECT_EQ(batchKindOfCommand(kind->command), kind);
        EXPECT_EQ(kind->logSheet, kind->inputSheet);
        EXPECT_NE(kind->successMessage.find(kind->logFile), std::string::npos);
        // Stops the test here when a kind has no undo, since the next line calls it.
        ASSERT_TRUE(kind->undoKind);
        // Going to the undo twice must lead back to the same object. A kind that is its own undo
        // passes as well.
        EXPECT_EQ(&kind->undoKind().undoKind(), kind);
        const std::vector<std::string> columns = columnNames(*kind);
        EXPECT_STRNE(userColumn(*kind), "");
        for (std::size_t i = 0; i < kind->columns.size(); ++i) {
            const char *condition = kind->columns[i].onlyWhenFalse;
            if (!condition)
                continue;
            // A condition is a text column read before: the row reader looks only there.
            const auto earlier = std::find_if(kind->columns.begin(), kind->columns.begin() + static_cast<long>(i),
                                              [&](const KindColumn &c) { return c.name == std::string(condition); });
            // This must stop the test before the next line: on a failed search `earlier` points at
            // the guarded column, and its use would be examined instead of the condition's.
            ASSERT_NE(earlier, kind->columns.begin() + static_cast<long>(i)) << condition;
            EXPECT_EQ(earlier->use, CellUse::Text) << condition;
        }
        for (const BodyMember &member : kind->body)
            EXPECT_NE(std::find(columns.begin(), columns.end(), member.column), columns.end()) << member.member;
        for (const ComparedField &field : kind->compared) {
            // Name and column must match in the same body member. A field that paired one member's
            // name with another member's column would compare a value that is not sent under that
            // name.
            EXPECT_NE(std::find_if(kind->body.begin(), kind->body.end(),
                                   [&](const BodyMember &m) {
                                       return m.member == std::string(field.member) &&
                                              m.column == std::string(field.column);
                                   }),
                      kind->body.end())
                << field.member;
        }
    }
    // Names that belong to no batch kind give null rather than some default kind.
    EXPECT_EQ(batchKindTitled("Export Users List"), nullptr);
    EXPECT_EQ(batchKindOfCommand("check"), nullptr);
}

// A condition cell that cannot be read is the row's one fault: the check does not also ask for the column it
// guards, whose need is unknown, and the row step stops at the condition.
TEST(BatchKind, AnUnreadableConditionIsTheOnlyFault) {
    for (const CellValue &condition : {CellValue::unsavedFormula(), CellValue()}) {
        // The sheet has no Password column, so a check that asked for it without need would report
        // a second fault.
        SheetTable sheet = updateSheet(condition, false);
        const std::vector<SheetFault> faults = checkSheet(updateUsersBatch(), sheet);
        if (condition.isEmpty()) {
            // An empty cell is no false: no password is needed, and none is sent.
            EXPECT_TRUE(faults.empty()) << faultList(faults);
            // An empty IsIdpUser is sent as "nan" and does not equal false, so the row step
            // succeeds without looking for the password.
            EXPECT_FALSE(updateUserRow(RowCells(sheet, 0), kUsersTarget).body->contains("password"));
            continue;
        }
        ASSERT_EQ(faults.size(), 1u) << faultList(faults);
        EXPECT_EQ(faults[0].column, "IsIdpUser");
        EXPECT_EQ(faults[0].reason, kUnsavedFormulaReason);
        // Password is absent as well, so a message naming IsIdpUser shows that the step read the
        // condition first and went no further.
        EXPECT_NE(failureOf([&] { updateUserRow(RowCells(sheet, 0), kUsersTarget); }).find(R"(column "IsIdpUser")"),
                  std::string::npos);
    }
}
