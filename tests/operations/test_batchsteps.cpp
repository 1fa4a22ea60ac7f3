// Row steps of the batch operations and their log table, without a window or a network.
#include "operations/batchsteps.h"
#include "operations/operationerror.h"
#include "tests/support/cells.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

const std::string kUsersTarget = "https://acme.app.tessaron.com/api/v1/users";

// One CreateUser row; columns deliberately out of the body's order, with an extra column.
SheetTable createSheet(const CellValue &roles, const CellValue &deviceGroups, std::size_t copies = 1) {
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
    return SheetTable(columns, std::vector<SheetTable::Row>(copies, row), "CreateUser");
}

SheetTable updateSheet(const CellValue &isIdpUser, bool withPassword = true) {
    std::vector<std::string> columns = {"Email", "FirstName", "LastName", "Enabled", "TempPassword", "IsIdpUser"};
    SheetTable::Row row = {text("bob@example.com"), text("Bob"), text("Stone"), boolean(false), text("no"), isIdpUser};
    if (withPassword) {
        columns.insert(columns.begin(), "Password");
        row.insert(row.begin(), text("Upd4te!pw"));
    }
    return SheetTable(columns, {row}, "UpdateUser");
}

std::vector<std::string> memberNames(const nlohmann::ordered_json &body) {
    std::vector<std::string> names;
    for (const auto &member : body.items())
        names.push_back(member.key());
    return names;
}

std::string allTraces(const RowRequest &request) {
    std::string joined;
    for (const std::string &trace : request.traces)
        joined += trace + "\n";
    return joined;
}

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
    EXPECT_EQ(request.body->dump(),
              R"({"username":"ann@example.com","firstName":"Ann","lastName":"nan","email":"ann@example.com",)"
              R"("roles":["Admin","Tester"],"deviceGroups":[],"enabled":"True","tempPassword":"False",)"
              R"("isIdpUser":"0","idpUsername":"nan","password":"S3cret!pw"})");
    EXPECT_EQ(request.target, kUsersTarget);
    EXPECT_EQ(request.secrets, std::vector<std::string>{"S3cret!pw"});
    const std::string traces = allTraces(request);
    EXPECT_NE(traces.find("\"username\":\"ann@example.com\""), std::string::npos);
    EXPECT_NE(traces.find(kUsersTarget), std::string::npos);
    EXPECT_EQ(traces.find("S3cret!pw"), std::string::npos);
}

TEST(CreateUserRow, SendsTheParsedJsonValueOfRolesWhateverItIs) {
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
        const RowRequest request = createUserRow(RowCells(createSheet(text(c.cell), text(c.cell)), 0), kUsersTarget);
        EXPECT_EQ(request.body->at("roles"), c.sent) << c.cell;
        EXPECT_EQ(request.body->at("deviceGroups").dump(), c.sent.dump()) << c.cell;
    }
}

TEST(CreateUserRow, EmptyPasswordCellSendsNanAndRegistersNoSecret) {
    SheetTable sheet = createSheet(text("[]"), text("[]"));
    sheet.setColumn("Password", {kEmpty});
    const RowRequest request = createUserRow(RowCells(sheet, 0), kUsersTarget);
    EXPECT_EQ(request.body->at("password"), "nan");
    EXPECT_TRUE(request.secrets.empty());
}

TEST(CreateUserRow, FailuresNameTheSheetRowAndTheColumn) {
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
        const SheetTable sheet = createSheet(c.roles, c.deviceGroups, 3);
        EXPECT_NE(failureOf([&] { createUserRow(RowCells(sheet, 2), kUsersTarget); }).find(c.expected),
                  std::string::npos)
            << c.expected;
    }
}

TEST(CreateUserRow, MissingColumnFailsBeforeAnythingIsBuilt) {
    const SheetTable sheet({"Email", "FirstName", "LastName", "DeviceGroups"},
                           {{text("a@b.c"), text("A"), text("B"), text("[]")}}, "CreateUser");
    EXPECT_EQ(failureOf([&] { createUserRow(RowCells(sheet, 0), kUsersTarget); }),
              R"(Row 1 of 1 (sheet row 2), column "Roles": the sheet CreateUser has no such column)");
}

TEST(UpdateUserRow, PasswordIsSentLastExactlyWhenIsIdpUserEqualsFalse) {
    const std::vector<std::string> seven = {"username", "firstName",    "lastName", "email",
                                            "enabled",  "tempPassword", "isIdpUser"};
    std::vector<std::string> eight = seven;
    eight.push_back("password");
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
        EXPECT_EQ(request.secrets, c.sendsPassword ? std::vector<std::string>{"Upd4te!pw"} : std::vector<std::string>{})
            << c.name;
        if (c.sendsPassword) {
            EXPECT_EQ(request.body->at("password"), "Upd4te!pw") << c.name;
        }
        EXPECT_EQ(allTraces(request).find("Upd4te!pw"), std::string::npos) << c.name;
        EXPECT_EQ(request.target, kUsersTarget);
    }
}

TEST(UpdateUserRow, PasswordColumnIsLookedUpOnlyWhenNeeded) {
    EXPECT_NO_THROW(updateUserRow(RowCells(updateSheet(boolean(true), false), 0), kUsersTarget));
    EXPECT_EQ(failureOf([] { updateUserRow(RowCells(updateSheet(boolean(false), false), 0), kUsersTarget); }),
              R"(Row 1 of 1 (sheet row 2), column "Password": the sheet UpdateUser has no such column)");
}

TEST(DeleteUserRow, TargetCarriesThePercentEncodedCellText) {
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
    SheetTable createFormulaEmail = createSheet(text("[]"), text("[]"));
    createFormulaEmail.setColumn("Email", {formula});
    SheetTable createFormulaRoles = createSheet(formula, text("[]"));
    SheetTable createFormulaNotes = createSheet(text("[]"), text("[]"));
    createFormulaNotes.setColumn("Notes", {formula});
    SheetTable createEmptyEmail = createSheet(text("[]"), text("[]"));
    createEmptyEmail.setColumn("Email", {kEmpty});
    SheetTable updateEmptyEmail = updateSheet(boolean(true));
    updateEmptyEmail.setColumn("Email", {kEmpty});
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
            EXPECT_EQ(fault.sheetRow, 2u);
            found.emplace_back(fault.column, fault.reason);
        }
        EXPECT_EQ(found, c.faults);
        // The row step itself refuses a cell it reads the same way, before a request is made.
        if (!c.faults.empty() && c.faults[0].first != "Notes") {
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
    makeLogTable(earlierLog, {"Failed", "Success"}, {"{\"error\":\"exists\"}", "Success"});
    EXPECT_EQ(earlierLog.columnNames(), (std::vector<std::string>{"Email", "Status", "Password", "Extra", "Message"}));
    EXPECT_EQ(earlierLog.rows()[0],
              (SheetTable::Row{text("a@b.c"), text("Failed"), kEmpty, number(3), text("{\"error\":\"exists\"}")}));
    EXPECT_EQ(earlierLog.rows()[1],
              (SheetTable::Row{text("d@e.f"), text("Success"), kEmpty, boolean(true), text("Success")}));

    SheetTable headerOnly({"UserID"}, {}, "DeleteUser");
    makeLogTable(headerOnly, {}, {});
    EXPECT_EQ(headerOnly.columnNames(), (std::vector<std::string>{"UserID", "Status", "Message"}));
    EXPECT_EQ(headerOnly.rowCount(), 0u);
}
