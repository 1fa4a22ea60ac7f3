// The preview of a batch against a known set of cloud users: actions, change lists, repeats, the Undo sheet fed
// back through the row steps, hostile user objects and the preview workbook as our reader and openpyxl see it.
#include "operations/operationerror.h"
#include "operations/preview.h"
#include "operations/userspage.h"
#include "tests/support/cells.h"
#include "tests/support/runpython.h"
#include "tests/support/tempworkdir.h"
#include "workbook/xlsxreader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The users as the search shows them, with the entries a hostile or broken service might add.
CloudUsers knownCloud() {
    // Eight entries, of which three are users. The number, the two objects with a missing or empty
    // username, the one with a numeric username and the null make up the five that `unusable()`
    // must report. Small differences between the users matter to later tests: Jan's idpUsername is
    // empty while Max's is absent, Max's e-mail is not his username, and his last login is a
    // string instead of a number.
    CloudUsers cloud;
    cloud.addAll(Json::parse(R"([
        {"username": "jan@example.com", "firstName": "Jan", "lastName": "Berg", "email": "jan@example.com",
         "roles": ["USER"], "deviceGroups": ["Lab A"], "enabled": true, "locked": false, "isIdpUser": false,
         "idpUsername": "", "lastLoginAt": 1678000000000},
        {"username": "ida@example.com", "firstName": "Ida", "lastName": "Pohl", "email": "ida@example.com",
         "roles": ["ADMIN", "USER"], "deviceGroups": [], "enabled": true, "locked": false, "isIdpUser": true,
         "idpUsername": "ida.pohl", "lastLoginAt": 0},
        {"username": "Max@Example.com", "firstName": "Max", "lastName": "Roe", "email": "max.roe@example.com",
         "roles": ["USER"], "deviceGroups": ["Lab B"], "enabled": false, "isIdpUser": false,
         "lastLoginAt": "1678003600000"},
        42, {"firstName": "Nobody"}, {"username": ""}, {"username": 7}, null
    ])"));
    return cloud;
}

// One expected line of the Preview sheet. `sheetRow` counts as a spreadsheet does, with the header
// in row 1, so the first data row is 2 and the row with index i is i + 2. An empty `changes`
// stands for an empty cell.
struct Expected {
    std::size_t sheetRow;
    std::string action; // as the Preview sheet shows it
    std::string changes;
};

// Compares by way of `previewTable`, so the wording and cell types of the sheet are tested and not
// just the fields of the preview. The row count is asserted first because the loop reads a table
// row for each expected one. A failed ASSERT leaves this helper only; the calling test goes on.
void expectRows(const BatchPreview &preview, const std::vector<Expected> &expected) {
    const SheetTable table = previewTable(preview);
    ASSERT_EQ(table.rowCount(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("sheet row " + std::to_string(expected[i].sheetRow));
        EXPECT_EQ(table.cell("Sheet Row", i), number(static_cast<double>(expected[i].sheetRow)));
        EXPECT_EQ(table.cell("Action", i).cellText(), expected[i].action);
        // An empty cell has the text "nan", not "", so it must be recognised before `cellText()`
        // is called; otherwise a row without changes would never equal an expected empty string.
        const CellValue &changes = table.cell("Changes", i);
        EXPECT_EQ(changes.isEmpty() ? std::string() : changes.cellText(), expected[i].changes);
    }
}

// The rows of `updateSheet` are filled by position, so a change of order here must be made there
// too. Password is the seventh column, which is why the openpyxl script further down looks for it
// in G2 and G3.
const std::vector<std::string> kUpdateColumns = {"Email",        "FirstName", "LastName", "Enabled",
                                                 "TempPassword", "IsIdpUser", "Password"};
// The rows of `createSheet` follow this order by position, ten cells to a row.
const std::vector<std::string> kCreateColumns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                                 "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};

// Sheet rows 2 to 8, one case each: a plain change, values equal to the cloud's, an unknown user,
// a known user in the wrong letter case, a second row for the user of row 2, a row with text and a
// number where booleans belong, and a second row for the user of row 3 with an unreadable boolean.
// The expected lists refer to these rows by number, so a row inserted in the middle shifts them
// all.
SheetTable updateSheet() {
    return SheetTable(
        kUpdateColumns,
        {
            {text("jan@example.com"), text("Jane"), text("Berg"), boolean(false), boolean(true), boolean(false),
             text("Secr3t!pw")},
            {text("ida@example.com"), text("Ida"), text("Pohl"), boolean(true), boolean(false), boolean(true), kEmpty},
            {text("ghost@example.com"), text("G"), text("H"), boolean(true), boolean(false), boolean(true), kEmpty},
            {text("max@example.com"), text("Max"), text("Roe"), boolean(false), boolean(false), boolean(true), kEmpty},
            {text("jan@example.com"), text("Janet"), text("Berg"), boolean(false), boolean(true), boolean(true),
             kEmpty},
            {text("Max@Example.com"), text("Max"), kEmpty, text("yes"), boolean(false), number(0), text("Other!pw")},
            {text("ida@example.com"), text("Ida"), text("Pohl"), text("maybe"), boolean(false), boolean(true), kEmpty},
        },
        "UpdateUser");
}

// Sheet rows 2 to 6: two users the cloud has, the second with its roles in another order and one
// of them twice; a new user; the same new user again with other values; and a new user whose Roles
// cell is valid JSON but a string, not a list.
SheetTable createSheet() {
    const CellValue no = boolean(false), yes = boolean(true);
    return SheetTable(kCreateColumns,
                      {
                          {text("jan@example.com"), text("Jan"), text("Berg"), text(R"(["USER"])"),
                           text(R"(["Lab A"])"), yes, no, no, kEmpty, text("Secr3t!pw")},
                          {text("ida@example.com"), text("Ida"), text("Pohl"), text(R"(["USER", "ADMIN", "USER"])"),
                           text("[]"), yes, no, yes, text("ida.pohl"), kEmpty},
                          {text("new@example.com"), text("New"), text("Person"), text(R"(["USER"])"),
                           text(R"(["Lab A"])"), yes, yes, no, kEmpty, text("Secr3t!pw")},
                          {text("new@example.com"), text("Newer"), text("Person"), text(R"(["ADMIN"])"),
                           text(R"(["Lab A"])"), yes, yes, no, kEmpty, text("Secr3t!pw")},
                          {text("odd@example.com"), text("Odd"), text("One"), text(R"("USER")"), text("[]"), yes, yes,
                           no, kEmpty, text("Secr3t!pw")},
                      },
                      "CreateUser");
}

// Jan stands in rows 2 and 5, so the second row meets a user whom the first would already have
// deleted. The last name is unknown to the cloud from the start.
SheetTable deleteSheet() {
    return SheetTable({"UserID"},
                      {{text("jan@example.com")},
                       {text("ida@example.com")},
                       {text("Max@Example.com")},
                       {text("jan@example.com")},
                       {text("nobody@example.com")}},
                      "DeleteUser");
}

// The Undo sheet with every password placeholder replaced, as the administrator would before running it.
SheetTable filledIn(const SheetTable &undo) {
    SheetTable filled = undo;
    // The undo of a create is a list of UserIDs for the delete step and has no Password column, so
    // there is nothing to fill in.
    if (!filled.hasColumn("Password"))
        return filled;
    std::vector<CellValue> passwords;
    for (std::size_t row = 0; row < filled.rowCount(); ++row) {
        const CellValue &cell = filled.cell("Password", row);
        // Only the placeholder is replaced. The empty Password of an IdP user must stay empty,
        // since the tests check that such users get none. The number added is the zero-based row,
        // so the first row gets "Chosen!pw0".
        passwords.push_back(cell.cellText() == kPasswordPlaceholder ? text("Chosen!pw" + std::to_string(row)) : cell);
    }
    // The whole column is replaced at once, which is why the loop above pushes a value for each
    // row, changed or not.
    filled.setColumn("Password", passwords);
    return filled;
}

// Gives the cells as text, so a boolean reads "True" or "False" and an empty cell "nan". Where the
// type of a cell matters, a test has to compare the `CellValue` itself.
std::vector<std::string> columnTexts(const SheetTable &table, const std::string &column) {
    std::vector<std::string> texts;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        texts.push_back(table.cell(column, row).cellText());
    return texts;
}

} // namespace

// Two users that differ in letter case only must stay two users, and both ways of handing over a
// page, by reference and as a temporary, must give the same result.
TEST(Preview, CloudUsersMatchExactlyAndKeepAPageGivenByReference) {
    const Json page = Json::parse(R"([{"username": "Ann@Example.com", "firstName": "Ann", "lastLoginAt": 5000},
                                      {"username": "ann@example.com", "firstName": "Anna"}])");
    CloudUsers copied;
    copied.addAll(page);
    // A page passed by reference still belongs to the caller, so `addAll` must not have moved the
    // strings out of it. The temporary copy made for `moved` carries no such promise.
    EXPECT_EQ(page[0]["firstName"], "Ann");
    CloudUsers moved;
    moved.addAll(Json(page));
    for (const CloudUsers *cloud : {&copied, &moved}) {
        // Asserted, not expected, because the next line dereferences the pointer.
        ASSERT_NE(cloud->find("ann@example.com"), nullptr);
        EXPECT_EQ(cloud->find("ann@example.com")->firstName, Json("Anna"));
        EXPECT_EQ(cloud->find("Ann@Example.com")->lastLoginAt, Json(5000));
        EXPECT_EQ(cloud->find("ANN@example.com"), nullptr);
        EXPECT_EQ(cloud->findOtherCase("ann@example.com")->userName, "Ann@Example.com");
        EXPECT_EQ(cloud->findOtherCase("ANN@EXAMPLE.COM")->userName, "Ann@Example.com");
        EXPECT_EQ(cloud->findOtherCase("bob@example.com"), nullptr);
    }
}

// The rows are judged in order, each against the cloud as the earlier rows would leave it. That is
// why row 6 starts from Jane, although the search showed Jan.
TEST(Preview, UpdateListsTheFieldsThatWouldChangeAsTheCloudReadsThem) {
    const CloudUsers cloud = knownCloud();
    EXPECT_EQ(cloud.size(), 3u);
    EXPECT_EQ(cloud.unusable(), 5u);

    const BatchPreview preview = previewBatch(updateUsersBatch(), updateSheet(), cloud);
    expectRows(
        preview,
        {
            {2, "update", "FirstName: Jan → Jane; Enabled: True → False; password set"},
            // Booleans compare as booleans: TRUE in the sheet is the cloud's true.
            {3, "no visible change", ""},
            {4, "not found", ""},
            {5, "not found", "the cloud has \"Max@Example.com\", which differs in letter case only"},
            // Judged after row 2: the cloud would then hold Jane and disabled.
            {6, "update (repeated)", "same user as sheet row 2; FirstName: Jane → Janet; IsIdpUser: False → True"},
            // An empty cell goes out as "nan"; the number 0 in IsIdpUser is false and sends the password.
            {7, "update",
             "sheet row 5 names this user in other letter case; LastName: Roe → nan; "
             "Email: max.roe@example.com → Max@Example.com; Enabled: False → True; password set"},
            {8, "update (repeated)",
             "same user as sheet row 3; Enabled: True → False (\"maybe\" is not TRUE or FALSE)"},
        });
    // FirstName and Enabled count for the first row; the password that is set does not, because
    // the cloud shows no old value to compare it with. Row 7 counts LastName, Email and Enabled.
    EXPECT_EQ(preview.rows[0].changedFields, 2u);
    EXPECT_EQ(preview.rows[5].changedFields, 3u);
    // The four updates are rows 2, 6, 7 and 8 with 2 + 2 + 3 + 1 = 8 fields. The repeats, rows 6
    // and 8, are counted a second time at the end, so the numbers add up to more than the seven
    // rows. Row 7 is no repeat of row 5, as the two names differ in case.
    EXPECT_EQ(previewCountsText(preview),
              "4 to update (8 fields), 1 with no visible change, 2 not found, 2 repeat an earlier row's user");
    EXPECT_EQ(previewFileName(updateUsersBatch()), "Update User Preview.xlsx");
}

// A row for an existing user is compared with the account but creates nothing. Row 5 meets the
// user whom row 4 would have created, so it is compared with row 4's values and not with the
// search result.
TEST(Preview, CreateFindsExistingUsersAndComparesListsAsSets) {
    const BatchPreview preview = previewBatch(createUsersBatch(), createSheet(), knownCloud());
    expectRows(preview, {
                            // An empty IdpUsername cell would go out as "nan".
                            {2, "exists already", "the cloud's account differs: IdpUsername: (empty) → nan"},
                            // Order and repeats in a list do not count.
                            {3, "exists already", ""},
                            {4, "create", ""},
                            {5, "exists already (repeated)",
                             "same user as sheet row 4; the cloud's account differs: FirstName: New → Newer; "
                             "Roles: [\"USER\"] → [\"ADMIN\"]"},
                            {6, "create", "Roles is not a JSON list"},
                        });
    // Rows 4 and 6 are created; rows 2, 3 and 5 exist already. Row 5 is counted among the existing
    // and again as the repeat.
    EXPECT_EQ(previewCountsText(preview), "2 to create, 3 exist already, 1 repeats an earlier row's user");
    EXPECT_EQ(preview.undo.columnNames(), std::vector<std::string>{"UserID"});
    // The undo names just the users this batch would create, each once. Had Jan or Ida been
    // listed, running it would delete accounts that were there before the batch.
    EXPECT_EQ(columnTexts(preview.undo, "UserID"), (std::vector<std::string>{"new@example.com", "odd@example.com"}));
    EXPECT_EQ(previewFileName(createUsersBatch()), "Create User Preview.xlsx");
}

// The expected login texts come from `lastLoginText` itself, so the test fixes where they stand
// and that both a number and a numeric string are accepted, not how a date is written. Ida's 0
// means no login and shows as "none".
TEST(Preview, DeleteNamesTheUserTheirRolesAndLastLogin) {
    const BatchPreview preview = previewBatch(deleteUsersBatch(), deleteSheet(), knownCloud());
    expectRows(preview, {
                            {2, "delete", "Jan Berg; roles: [\"USER\"]; last login: " + lastLoginText(1678000000000)},
                            {3, "delete", "Ida Pohl; roles: [\"ADMIN\",\"USER\"]; last login: none"},
                            {4, "delete", "Max Roe; roles: [\"USER\"]; last login: " + lastLoginText("1678003600000")},
                            {5, "not found (repeated)", "same user as sheet row 2"},
                            {6, "not found", ""},
                        });
    EXPECT_EQ(preview.rows[4].user, "nobody@example.com");
    // Row 5 is both not found and a repeat, because row 2 would have removed Jan by then. So the
    // two "not found" are rows 5 and 6.
    EXPECT_EQ(previewCountsText(preview), "3 to delete, 2 not found, 1 repeats an earlier row's user");
    EXPECT_EQ(previewFileName(deleteUsersBatch()), "Delete User Preview.xlsx");
}

TEST(Preview, RefusesASheetTheBatchWouldRefuse) {
    SheetTable sheet = createSheet();
    // Emptying one required column in all five rows gives one fault a row, the 5 in the message
    // below. An empty cell is refused, whereas the string in row 6 of the original sheet was let
    // through with a remark.
    sheet.setColumn("Roles", std::vector<CellValue>(sheet.rowCount(), kEmpty));
    // Caught by hand because the wording is tested as well as the type. FAIL records a failure and
    // returns without throwing, so it cannot end up in the catch block.
    try {
        previewBatch(createUsersBatch(), sheet, knownCloud());
        FAIL() << "no failure";
    } catch (const OperationError &error) {
        const std::string what = error.what();
        EXPECT_NE(what.find("Nothing can be previewed: the sheet CreateUser has 5 faults"), std::string::npos) << what;
        EXPECT_NE(what.find("Sheet row 2, column \"Roles\""), std::string::npos) << what;
    }
    // Here the sheet is of the wrong kind altogether: it has no UserID column for the delete step
    // to read.
    EXPECT_THROW(previewBatch(deleteUsersBatch(), updateSheet(), knownCloud()), OperationError);
}

// Fed back, with its placeholders filled, each Undo sheet passes the batch's check and restores what the search
// showed, as far as the opposite operation can: its own preview against the snapshot finds nothing to change
// except what the Read me names as lost.
TEST(Preview, UndoSheetsPassTheCheckAndRestoreTheSnapshot) {
    const CloudUsers cloud = knownCloud();
    // `forward` is run on `sheet`, and its undo is then given to `back`. `restored` is the preview
    // of that second step and counts rows in the Undo sheet, not in the original: Max, from row 7
    // of the update, is row 4 there.
    struct Case {
        const BatchParameters &forward;
        SheetTable sheet;
        const BatchParameters &back;
        std::vector<Expected> restored;
        std::vector<std::string> notes;
    };
    // Starts after the row number, because the same loss is reported for row 7 of the update sheet
    // and for row 4 of the delete sheet.
    const std::string emailNote = "(Max@Example.com): the e-mail address max.roe@example.com differs from the user "
                                  "name and cannot be restored (the user name is sent as both)";
    const std::vector<Case> cases = {
        {createUsersBatch(), createSheet(), deleteUsersBatch(), {{2, "not found", ""}, {3, "not found", ""}}, {}},
        {updateUsersBatch(),
         updateSheet(),
         updateUsersBatch(),
         {{2, "no visible change", "password set"},
          {3, "no visible change", ""},
          {4, "update", "Email: max.roe@example.com → Max@Example.com; password set"}},
         {"Sheet row 7 " + emailNote}},
        {deleteUsersBatch(),
         deleteSheet(),
         createUsersBatch(),
         {{2, "exists already", "the cloud's account differs: IdpUsername: (empty) → nan"},
          {3, "exists already", ""},
          {4, "exists already",
           "the cloud's account differs: Email: max.roe@example.com → Max@Example.com; IdpUsername: (not shown) → "
           "nan"}},
         {"Sheet row 4 " + emailNote}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.forward.title);
        const BatchPreview preview = previewBatch(c.forward, c.sheet, cloud);
        EXPECT_EQ(preview.undo.sheetName(), c.back.inputSheet);
        EXPECT_EQ(preview.undoNotes, c.notes);
        const SheetTable undo = filledIn(preview.undo);
        // The check comes before the preview because `previewBatch` throws on a sheet with faults;
        // this way a failure lists them.
        EXPECT_TRUE(checkSheet(c.back, undo).empty()) << faultList(checkSheet(c.back, undo));
        // The undo is compared with the original snapshot, not with the state after the batch, so
        // whatever still shows up as a difference is something the undo does not bring back. For a
        // create, "not found" is the right answer: the snapshot never held those users.
        expectRows(previewBatch(c.back, undo, cloud), c.restored);
    }

    // Users who are not IdP users get a temporary placeholder password; IdP users none.
    const BatchPreview deleted = previewBatch(deleteUsersBatch(), deleteSheet(), cloud);
    EXPECT_EQ(columnTexts(deleted.undo, "Password"),
              (std::vector<std::string>{kPasswordPlaceholder, "nan", kPasswordPlaceholder}));
    EXPECT_EQ(columnTexts(deleted.undo, "TempPassword"), (std::vector<std::string>{"True", "False", "True"}));
    EXPECT_EQ(columnTexts(deleted.undo, "Roles"),
              (std::vector<std::string>{R"(["USER"])", R"(["ADMIN","USER"])", R"(["USER"])"}));
    EXPECT_EQ(columnTexts(deleted.undo, "IdpUsername"), (std::vector<std::string>{"nan", "ida.pohl", "nan"}));
    // Jan's empty IdpUsername and Max's unshown one come back as "nan": the Read me says so, once for both.
    const std::vector<std::string> readMe = columnTexts(previewReadMe(deleted), "Note");
    // Counted, not just searched for, since one note has to cover both users instead of being
    // repeated for each. `rfind` with position 0 is a test for the start of the text.
    EXPECT_EQ(std::count_if(readMe.begin(), readMe.end(),
                            [](const std::string &note) {
                                return note.rfind("The search showed an empty IdpUsername (or none) for 2 users", 0) ==
                                       0;
                            }),
              1);
    // The re-created users' bodies carry the lists as lists and the booleans as the cloud showed them.
    const RowRequest ida = createUserRow(RowCells(filledIn(deleted.undo), 1), "https://x/api/v1/users");
    EXPECT_EQ(ida.body->at("roles"), nlohmann::ordered_json::array({"ADMIN", "USER"}));
    // The booleans go out as the strings "True" and "False", not as JSON booleans, while the roles
    // are a real JSON array.
    EXPECT_EQ(ida.body->at("enabled"), "True");
    EXPECT_EQ(ida.body->at("isIdpUser"), "True");

    // An update undo sets back the values before the first row that changed each user, once per user.
    const BatchPreview updated = previewBatch(updateUsersBatch(), updateSheet(), cloud);
    // Five rows touch these three users, yet each is listed once. Ida stands before Max because
    // her row 3 comes before his row 7, even though row 3 changes nothing visible. Max appears
    // under his user name, not under his separate e-mail address.
    EXPECT_EQ(columnTexts(updated.undo, "Email"),
              (std::vector<std::string>{"jan@example.com", "ida@example.com", "Max@Example.com"}));
    // Jan, not Jane: row 6 starts from Jane, but taking its starting value would leave the change
    // of row 2 in place. In the same way IsIdpUser below is False for Jan, as it was before row 6.
    EXPECT_EQ(columnTexts(updated.undo, "FirstName"), (std::vector<std::string>{"Jan", "Ida", "Max"}));
    EXPECT_EQ(columnTexts(updated.undo, "Enabled"), (std::vector<std::string>{"True", "True", "False"}));
    EXPECT_EQ(columnTexts(updated.undo, "IsIdpUser"), (std::vector<std::string>{"False", "True", "False"}));
}

TEST(Preview, HostileUserObjectsGiveNotesNotFailures) {
    CloudUsers cloud;
    // Each odd value tries one conversion: bytes that are not valid UTF-8 in the name, a boolean
    // given as text, and a list for the login time. The hex escape ends before the n, which is no
    // hex digit, so the name has four bytes.
    Json jan = {{"username", "jan@example.com"},
                {"firstName", std::string("J\xff\xfen")},
                {"lastName", "Berg"},
                {"email", "jan@example.com"},
                {"enabled", "TRUE"},
                {"isIdpUser", false},
                {"roles", {"USER"}},
                {"deviceGroups", {"Lab A"}},
                {"lastLoginAt", {1, 2}}};
    cloud.add(jan);
    cloud.add(Json{{"username", "bare@example.com"}});
    // The list written as JSON takes at least 800,000 characters, far beyond the 32,767 that one
    // cell can hold.
    Json huge = Json::array();
    for (int i = 0; i < 100000; ++i)
        huge.push_back("ROLE-" + std::to_string(i));
    cloud.add(Json{{"username", "big@example.com"},
                   {"roles", huge},
                   {"deviceGroups", Json::array()},
                   {"firstName", Json::array({1, 2})}});
    // A page that is no array and an array in place of a single user. Together they must add no
    // user, not even the one inside the array, and raise the unusable count by one.
    cloud.addAll(Json("not an array"));
    cloud.add(Json::array({Json{{"username", "inner@example.com"}}}));
    EXPECT_EQ(cloud.size(), 3u);
    EXPECT_EQ(cloud.unusable(), 1u);

    const SheetTable update(kUpdateColumns,
                            {{text("jan@example.com"), text("Jan"), text("Berg"), boolean(true), boolean(false),
                              boolean(false), text("pw")},
                             {text("bare@example.com"), text("Bare"), text("User"), boolean(true), boolean(false),
                              boolean(false), text("pw")}},
                            "UpdateUser");
    const BatchPreview updated = previewBatch(updateUsersBatch(), update, cloud);
    // Jan's Enabled is missing from the changes because the cloud's text "TRUE" reads as the same
    // boolean as the sheet's. For the second user a missing field is shown as "(not shown)" and
    // counts as a difference, even against False.
    expectRows(updated, {
                            {2, "update", "FirstName: J\xff\xfen → Jan; password set"},
                            {3, "update",
                             "FirstName: (not shown) → Bare; LastName: (not shown) → User; Email: (not shown) → "
                             "bare@example.com; Enabled: (not shown) → True; IsIdpUser: (not shown) → False; "
                             "password set"},
                        });
    // Email has no note although the search did not show it either: the user name is sent as both,
    // so the undo can fill it. The four other fields have no source and are left to the
    // administrator.
    EXPECT_EQ(updated.undoNotes,
              (std::vector<std::string>{"Sheet row 3 (bare@example.com): the search showed no FirstName; fill it in",
                                        "Sheet row 3 (bare@example.com): the search showed no LastName; fill it in",
                                        "Sheet row 3 (bare@example.com): the search showed no Enabled as TRUE or "
                                        "FALSE; fill it in",
                                        "Sheet row 3 (bare@example.com): the search showed no IsIdpUser as TRUE or "
                                        "FALSE; fill it in"}));

    const SheetTable remove({"UserID"}, {{text("big@example.com")}, {text("jan@example.com")}}, "DeleteUser");
    const BatchPreview deleted = previewBatch(deleteUsersBatch(), remove, cloud);
    ASSERT_EQ(deleted.rows.size(), 2u);
    // A huge list is cut in the change text and left out of the Undo sheet, which says so; the check then
    // refuses the row until the administrator fills it in.
    EXPECT_EQ(deleted.rows[0].action, PreviewAction::Delete);
    EXPECT_LT(deleted.rows[0].changes.size(), 300u);
    // The expected start is exactly 34 characters long. The first name of this user is the list
    // [1,2], which does not count as a name here, although the Undo sheet further down keeps it as
    // text.
    EXPECT_EQ(deleted.rows[0].changes.substr(0, 34), "(no name shown); roles: [\"ROLE-0\",");
    EXPECT_EQ(deleted.rows[1].changes, "J\xff\xfen Berg; roles: [\"USER\"]; last login: none");
    EXPECT_TRUE(deleted.undo.cell("Roles", 0).isEmpty());
    EXPECT_EQ(deleted.undo.cell("FirstName", 0).cellText(), "[1,2]");
    // Compared as a cell, not as text: the cloud's "TRUE" must have become a real boolean, which
    // `cellText()` alone would not prove.
    EXPECT_EQ(deleted.undo.cell("Enabled", 1), boolean(true));
    const std::vector<SheetFault> faults = checkSheet(createUsersBatch(), filledIn(deleted.undo));
    // Exactly one fault: the empty Roles. The other fields the search did not show for this user
    // are left empty without being refused.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].column, "Roles");
    EXPECT_EQ(deleted.undoNotes[1],
              "Sheet row 2 (big@example.com): the Roles are too long for one cell and cannot be restored");

    // The ill-formed text reaches the workbook repaired.
    TempWorkDir dir;
    writePreviewWorkbook(deleted, "hostile.xlsx");
    // Each of the two bad bytes becomes one U+FFFD, which is EF BF BD in UTF-8. The preview in
    // memory keeps the raw bytes, as the check above shows; the repair belongs to the writing.
    EXPECT_EQ(readSheet("hostile.xlsx", "Preview").cell("Changes", 1).cellText(),
              "J\xEF\xBF\xBD\xEF\xBF\xBDn Berg; roles: [\"USER\"]; last login: none");
    EXPECT_EQ(readSheet("hostile.xlsx", "Undo if all succeed").cell("FirstName", 1).cellText(),
              "J\xEF\xBF\xBD\xEF\xBF\xBDn");
}

TEST(Preview, WorkbookHoldsPreviewUndoAndReadMeWithTheMarks) {
    TempWorkDir dir;
    const BatchPreview preview = previewBatch(updateUsersBatch(), updateSheet(), knownCloud());
    const std::string file = previewFileName(updateUsersBatch());
    writePreviewWorkbook(preview, file);

    const SheetTable shown = readSheet(file, "Preview");
    EXPECT_EQ(shown.columnNames(), (std::vector<std::string>{"Sheet Row", "User", "Action", "Changes"}));
    // Whole rows are compared after a round trip through the file, so text, numbers, booleans and
    // empty cells must all come back as the same kind of cell.
    EXPECT_EQ(shown.rows(), previewTable(preview).rows());
    const SheetTable undo = readSheet(file, "Undo if all succeed");
    EXPECT_EQ(undo.columnNames(), kUpdateColumns);
    EXPECT_EQ(undo.rows(), preview.undo.rows());
    // This sheet still has its placeholder in it, and the check accepts it. Replacing the
    // placeholder is therefore up to the administrator, which is why the Read me must mention it.
    EXPECT_TRUE(checkSheet(updateUsersBatch(), undo).empty());
    const SheetTable readMe = readSheet(file, "Read me");
    std::string notes;
    for (const std::string &note : columnTexts(readMe, "Note"))
        notes += note + "\n";
    EXPECT_NE(notes.find("4 to update (8 fields), 1 with no visible change, 2 not found, 2 repeat an earlier row's "
                         "user."),
              std::string::npos);
    EXPECT_NE(notes.find("Passwords cannot be restored: the cloud never shows them."), std::string::npos);
    EXPECT_NE(notes.find(kPasswordPlaceholder), std::string::npos);
    // No password of the sheet is written anywhere.
    for (const SheetTable *table : {&shown, &undo, &readMe})
        for (const SheetTable::Row &row : table->rows())
            for (const CellValue &cell : row) {
                EXPECT_EQ(cell.cellText().find("Secr3t!pw"), std::string::npos);
                EXPECT_EQ(cell.cellText().find("Other!pw"), std::string::npos);
            }

    // Prints the sheet names, the frozen pane, the filter range and the header, then just those
    // cells that have a fill, so a mark on a wrong cell shows up as an extra line.
    const char *script = R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(wb.sheetnames)
ws = wb["Preview"]
print(ws.freeze_panes, ws.auto_filter.ref, [c.value for c in ws[1]])
for row in ws.iter_rows(min_row=2):
    for cell in row:
        if cell.fill.fill_type:
            print(cell.coordinate, cell.value, cell.fill.fgColor.rgb)
print(wb["Undo if all succeed"]["G2"].value, wb["Undo if all succeed"]["G3"].value)
)";
    // Placed after the checks that use our own reader, so those run even where Python is missing.
    SKIP_WITHOUT_PYTHON();
    // Rows 4, 5, 6 and 8 are marked, the ones not found or repeated; the ordinary update in row 7
    // and the unchanged row 3 are not. D8 is the header plus seven rows. G3 is empty because Ida
    // is an IdP user and gets no password.
    EXPECT_EQ(runPython(script, dir.file(file)), "['Preview', 'Undo if all succeed', 'Read me']\n"
                                                 "A2 A1:D8 ['Sheet Row', 'User', 'Action', 'Changes']\n"
                                                 "C4 not found FFFFC7CE\n"
                                                 "C5 not found FFFFC7CE\n"
                                                 "C6 update (repeated) FFFFC7CE\n"
                                                 "C8 update (repeated) FFFFC7CE\n"
                                                 "REPLACE-with-a-password None\n");
}

// The Read me says what the "Undo if all succeed" sheet is, names every text that a cell cannot hold whole (it
// would come back cut) and every user the search listed more than once.
TEST(Preview, ReadMeNamesCutTextsAndUsersListedTwice) {
    CloudUsers cloud = knownCloud();
    const std::string longName(40000, 'x');
    cloud.add(Json{{"username", "long@example.com"}, {"firstName", longName}, {"lastName", "Short"}});
    cloud.add(Json{{"username", "jan@example.com"}, {"firstName", "Jan again"}});
    cloud.add(Json{{"username", "jan@example.com"}, {"firstName", "Jan thrice"}});
    cloud.add(Json{{"username", "Jan@example.com"}, {"firstName", "Other case"}});
    // One entry for each listing after the first: Jan comes once from `knownCloud` and twice from
    // here, which gives two entries and the "3 times" of the note. The spelling with a capital J
    // is another user and no repeat. The first listing stays in force.
    EXPECT_EQ(cloud.listedAgain(), (std::vector<std::string>{"jan@example.com", "jan@example.com"}));
    EXPECT_EQ(cloud.find("jan@example.com")->firstName, Json("Jan"));

    // 33,000 letters and the 12 characters of the domain give 33,012, just over the limit of a
    // cell. This user is not in the cloud, so the name is cut in the Preview sheet and has no row
    // in the Undo sheet.
    const std::string longUser = std::string(33000, 'u') + "@example.com";
    const SheetTable remove({"UserID"}, {{text("long@example.com")}, {text("jan@example.com")}, {text(longUser)}},
                            "DeleteUser");
    const BatchPreview preview = previewBatch(deleteUsersBatch(), remove, cloud);
    std::vector<std::pair<std::string, std::string>> lines;
    const SheetTable readMe = previewReadMe(preview);
    for (std::size_t row = 0; row < readMe.rowCount(); ++row)
        lines.emplace_back(readMe.cell("Sheet", row).cellText(), readMe.cell("Note", row).cellText());
    const auto has = [&](const std::string &sheet, const std::string &start) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto &line) { return line.first == sheet && line.second.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has("Undo if all succeed", "Puts back the values the user search showed at the time of this preview"));
    EXPECT_TRUE(has("Preview", "The user search listed jan@example.com 3 times"));
    EXPECT_FALSE(has("Preview", "The user search listed Jan@example.com"));
    // Begins with the quotation mark that closes the column name, so that it can be joined to the
    // row and column in the two checks below.
    const std::string cut = "\": the text is longer than a cell's 32,767 characters and is cut there";
    EXPECT_TRUE(has("Preview", "Row 4, column \"User" + cut));
    EXPECT_TRUE(has("Undo if all succeed", "Row 2, column \"FirstName" + cut));
    // The count excludes further notes: the Changes cell that describes the user with the
    // 40,000-character name is not reported as cut.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto &line) { return line.second.find(cut) != std::string::npos; }),
              2);

    // What the Read me says is what the workbook holds: the long name comes back cut.
    TempWorkDir dir;
    writePreviewWorkbook(preview, "long.xlsx");
    // The name is all one-byte letters, so its size in bytes equals the 32,767 characters that a
    // cell keeps.
    EXPECT_EQ(readSheet("long.xlsx", "Undo if all succeed").cell("FirstName", 0).cellText().size(), 32767u);
    EXPECT_EQ(readSheet("long.xlsx", "Read me").rowCount(), readMe.rowCount());
}

// The Read me says, for each kind, what its Undo sheet does and to which sheet and operation it is fed: the input
// sheet and the title of the kind the undo goes to.
TEST(Preview, ReadMeNamesTheOperationEachUndoIsFedTo) {
    // `operation` is only the start of its note, since more text follows it; `undo` is the full
    // note and has to match to the last character.
    const struct {
        const BatchParameters &batch;
        SheetTable sheet;
        std::string operation;
        std::string undo;
    } cases[] = {
        {createUsersBatch(), createSheet(), "What Create Users would do with each row of the sheet CreateUser, ",
         "Removes the users this batch creates: rename the sheet to DeleteUser (or copy it into a workbook as "
         "DeleteUser) and run Delete Users with it. A user that exists already is not changed by Create Users and is "
         "not on it; nothing else needs restoring."},
        {updateUsersBatch(), updateSheet(), "What Update Users would do with each row of the sheet UpdateUser, ",
         "Sets back the values the user search showed before the batch: rename the sheet to UpdateUser (or copy it "
         "into a workbook as UpdateUser) and run Update Users with it."},
        {deleteUsersBatch(), deleteSheet(), "What Delete Users would do with each row of the sheet DeleteUser, ",
         "Creates the deleted users again with the values the user search showed: rename the sheet to CreateUser (or "
         "copy it into a workbook as CreateUser) and run Create Users with it."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.batch.title);
        const BatchPreview preview = previewBatch(c.batch, c.sheet, knownCloud());
        EXPECT_EQ(preview.undo.sheetName(), c.batch.undoKind().inputSheet);
        const SheetTable readMe = previewReadMe(preview);
        std::size_t operation = 0, undo = 0;
        for (std::size_t row = 0; row < readMe.rowCount(); ++row) {
            const std::string sheet = readMe.cell("Sheet", row).cellText();
            const std::string note = readMe.cell("Note", row).cellText();
            // The comparison adds 0 or 1, so the checks after the loop demand exactly one such
            // line: a missing note fails, and so does a doubled one.
            operation += sheet == "Preview" && note.rfind(c.operation, 0) == 0;
            undo += sheet == kUndoIfAllSucceed && note == c.undo;
        }
        EXPECT_EQ(operation, 1u);
        EXPECT_EQ(undo, 1u);
    }
}
