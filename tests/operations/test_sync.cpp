// Sync Users against a known set of cloud users: the actions per roster row and per absent user, the faults of the
// roster, the guard on removals and the row steps of the actions and of their undo.
#include "operations/operationerror.h"
#include "operations/sync.h"
#include "tests/support/cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

const std::vector<std::string> kCreateColumns = {"Email",   "FirstName",    "LastName",  "Roles",       "DeviceGroups",
                                                 "Enabled", "TempPassword", "IsIdpUser", "IdpUsername", "Password"};

CloudUsers knownCloud() {
    CloudUsers cloud;
    cloud.addAll(Json::parse(R"([
        {"username": "jan@example.com", "firstName": "Jan", "lastName": "Berg", "email": "jan@example.com",
         "roles": ["USER"], "deviceGroups": ["Lab A"], "enabled": true, "isIdpUser": false},
        {"username": "ida@example.com", "firstName": "Ida", "lastName": "Pohl", "email": "ida@example.com",
         "roles": ["ADMIN"], "deviceGroups": [], "enabled": true, "isIdpUser": true, "idpUsername": "ida"},
        {"username": "old@example.com", "firstName": "Old", "lastName": "Timer",
         "roles": ["USER"], "deviceGroups": [], "enabled": true, "isIdpUser": false, "lastLoginAt": 0},
        {"username": "off@example.com", "firstName": "Off", "lastName": "Line", "enabled": false, "isIdpUser": true},
        {"username": "old@example.com", "firstName": "Old", "lastName": "Again"},
        {"firstName": "Nobody"}, 42
    ])"));
    return cloud;
}

SheetTable::Row rosterRow(const std::string &email, const std::string &first, const std::string &roles,
                          bool enabled = true, bool idp = false) {
    return {text(email),
            text(first),
            text("Berg"),
            text(roles),
            text(R"(["Lab A"])"),
            boolean(enabled),
            boolean(false),
            boolean(idp),
            idp ? text("idp") : kEmpty,
            idp ? kEmpty : text("Secr3t!pw")};
}

// Jan stays (roles differ), Ida changes her name, new@ is created.
SheetTable roster() {
    SheetTable::Row ida = rosterRow("ida@example.com", "Idaline", R"(["ADMIN"])", true, true);
    ida[2] = text("Pohl");
    ida[4] = text("[]");
    return SheetTable(kCreateColumns,
                      {rosterRow("jan@example.com", "Jan", R"(["ADMIN","USER"])"), std::move(ida),
                       rosterRow("new@example.com", "New", R"(["USER"])")},
                      kSyncSheet);
}

std::vector<std::string> column(const SheetTable &table, const std::string &name) {
    std::vector<std::string> values;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        values.push_back(table.cell(name, row).isEmpty() ? "" : table.cell(name, row).cellText());
    return values;
}

TEST(SyncPlan, EachRosterRowAndEachAbsentUserPerAbsentChoice) {
    const CloudUsers cloud = knownCloud();
    struct Case {
        AbsentUsers absent;
        std::vector<std::string> actions; // roster rows, then old@ and off@
        std::vector<std::string> sent;    // the actions' Action column, in sending order
        std::vector<std::string> undone;  // the Undo sheet's Action column
    };
    const std::vector<Case> cases = {
        {AbsentUsers::Keep,
         {"leave alone", "update", "create", "keep", "keep"},
         {"create", "update"},
         {"restore", "delete"}},
        {AbsentUsers::Disable,
         {"leave alone", "update", "create", "disable", "keep"},
         {"create", "update", "disable"},
         {"enable", "restore", "delete"}},
        {AbsentUsers::Delete,
         {"leave alone", "update", "create", "delete", "delete"},
         {"create", "update", "delete", "delete"},
         {"create", "create", "restore", "delete"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.absent));
        const SyncPlan plan = planSync(roster(), cloud, c.absent);
        std::vector<std::string> actions;
        for (const SyncRow &row : plan.rows)
            actions.push_back(syncActionText(row.action));
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(column(plan.actions, "Action"), c.sent);
        EXPECT_EQ(column(syncUndoTable(plan), "Action"), c.undone);
        EXPECT_EQ(plan.cloudUsers, 4u); // old@ listed twice counts once; the unusable entries not at all
        EXPECT_EQ(plan.rows[3].sheetRow, 0u);
        EXPECT_EQ(plan.rows[3].user, "old@example.com");
    }
    const SyncPlan plan = planSync(roster(), cloud, AbsentUsers::Disable);
    EXPECT_EQ(plan.rows[0].changes, "roles differ: USER in the cloud, ADMIN + USER in the roster; not changed by Sync");
    EXPECT_EQ(plan.rows[1].changes, "FirstName: Ida → Idaline");
    EXPECT_EQ(plan.rows[4].changes, "not in the roster; disabled already");
    EXPECT_EQ(plan.counts.notChanged, 1u);
    EXPECT_EQ(syncCountsText(plan),
              "1 to create, 1 to update, 1 left alone, 1 not in the roster kept, 1 to disable, 1 user with roles or "
              "device groups not changed");
}

// The rows the batch sends: the roster's body for a create and an update, the search's values for a disable and
// for the undo of an update, never a password that the search cannot show.
TEST(SyncPlan, ActionsSendTheRightBodies) {
    const SyncPlan plan = planSync(roster(), knownCloud(), AbsentUsers::Disable);
    const BatchParameters &batch = syncActionsBatch();
    ASSERT_TRUE(checkSheet(batch, plan.actions).empty()) << faultList(checkSheet(batch, plan.actions));
    std::vector<RowRequest> sent;
    for (std::size_t row = 0; row < plan.actions.rowCount(); ++row)
        sent.push_back(batch.rowStep(RowCells(plan.actions, row), "https://x/api/v1/users", {}));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body->at("password"), "Secr3t!pw");
    EXPECT_EQ(sent[1].method, "PATCH");
    EXPECT_EQ(sent[1].body->at("firstName"), "Idaline");
    EXPECT_FALSE(sent[1].body->contains("password")); // an IdP user
    EXPECT_EQ(sent[2].method, "PATCH");
    EXPECT_EQ(sent[2].body->dump(), R"({"username":"old@example.com","firstName":"Old","lastName":"Timer",)"
                                    R"("enabled":"False","isIdpUser":"False"})"); // no e-mail address shown, none sent

    const SheetTable undo = syncUndoTable(plan);
    ASSERT_TRUE(checkSheet(batch, undo).empty());
    const RowRequest enable = batch.rowStep(RowCells(undo, 0), "https://x/api/v1/users", {});
    EXPECT_EQ(enable.body->at("enabled"), "True");
    EXPECT_FALSE(enable.body->contains("tempPassword"));
    const RowRequest restore = batch.rowStep(RowCells(undo, 1), "https://x/api/v1/users", {});
    EXPECT_EQ(restore.body->at("firstName"), "Ida");
    const RowRequest remove = batch.rowStep(RowCells(undo, 2), "https://x/api/v1/users", {});
    EXPECT_EQ(remove.method, "DELETE");
    EXPECT_EQ(remove.target, "https://x/api/v1/users?username=new%40example.com");

    // The undo of a delete makes the user again, but not with the placeholder password.
    const SyncPlan deleting = planSync(roster(), knownCloud(), AbsentUsers::Delete);
    const std::vector<SheetFault> faults = checkSheet(batch, syncUndoTable(deleting));
    ASSERT_EQ(faults.size(), 1u) << faultList(faults); // old@ is no IdP user; off@ is one
    EXPECT_EQ(faults[0].column, "Password");
}

// Hostile rosters: every fault by its sheet row, nothing compared.
TEST(SyncPlan, RosterFaultsBySheetRow) {
    const CloudUsers cloud = knownCloud();
    struct Case {
        const char *what;
        std::vector<SheetTable::Row> rows;
        std::vector<std::string> columns;
        std::string expected; // in the fault list
    };
    SheetTable::Row emptyEmail = rosterRow("x", "B", "[]");
    emptyEmail[0] = kEmpty;
    const std::vector<Case> cases = {
        {"a name twice",
         {rosterRow("a@example.com", "A", "[]"), rosterRow("a@example.com", "B", "[]")},
         kCreateColumns,
         "Sheet row 3, column \"Email\": names the same user as sheet row 2"},
        {"a name twice in other case",
         {rosterRow("a@example.com", "A", "[]"), rosterRow("A@Example.com", "B", "[]")},
         kCreateColumns,
         "Sheet row 3, column \"Email\": names the user of sheet row 2 in other letter case"},
        {"the cloud's user in other case",
         {rosterRow("JAN@example.com", "Jan", "[]")},
         kCreateColumns,
         "Sheet row 2, column \"Email\": the cloud has \"jan@example.com\", which differs in letter case only"},
        {"roles not JSON",
         {rosterRow("b@example.com", "B", "ADMIN")},
         kCreateColumns,
         "Sheet row 2, column \"Roles\": the cell text \"ADMIN\" is not JSON"},
        {"an empty Email", {emptyEmail}, kCreateColumns, "Sheet row 2, column \"Email\": the cell is empty"},
        {"a blank Email",
         {rosterRow(" ", "B", "[]")},
         kCreateColumns,
         "Sheet row 2, column \"Email\": the cell holds no user name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            planSync(SheetTable(c.columns, c.rows, kSyncSheet), cloud, AbsentUsers::Delete);
            ADD_FAILURE() << "no fault";
        } catch (const OperationError &error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
    // A roster without a column fails only once it has rows; without rows it removes nobody.
    EXPECT_THROW(planSync(SheetTable({"Email"}, {{text("x@example.com")}}, kSyncSheet), cloud, AbsentUsers::Keep),
                 OperationError);
    for (const auto &columns : {kCreateColumns, std::vector<std::string>{"Email"}}) {
        const SyncPlan empty = planSync(SheetTable(columns, {}, kSyncSheet), cloud, AbsentUsers::Delete);
        EXPECT_EQ(empty.counts.removals(), 0u);
        EXPECT_EQ(empty.counts.keep, 4u);
        EXPECT_EQ(empty.actions.rowCount(), 0u);
    }
}

SyncPlan removing(std::size_t removals, std::size_t cloudUsers) {
    SyncPlan plan;
    plan.counts.remove = removals;
    plan.cloudUsers = cloudUsers;
    return plan;
}

TEST(SyncGuard, RemovalsBelowAtAndAboveTheLimit) {
    struct Case {
        std::size_t removals, cloudUsers;
        std::optional<std::size_t> maxRemovals, confirmed;
        bool refused;
    };
    const std::vector<Case> cases = {
        {50, 1000, {}, {}, false},                          // at 50
        {51, 1000, {}, {}, true},                           // above 50
        {51, 1000, {}, 51, false},                          // confirmed
        {51, 1000, {}, 50, true},                           // a wrong confirmation
        {3, 30, {}, {}, false},                             // at a tenth
        {4, 30, {}, {}, true},                              // above a tenth
        {1, 9, {}, {}, true},                               // a tenth of 9 users is none
        {0, 9, {}, {}, false},                              // nothing removed
        {0, 9, {}, 1, true},                                // a confirmation that is not the count
        {200, 1000, 200, {}, false},                        // the limit given
        {201, 1000, 200, {}, true},  {4, 30, 4, {}, false}, // the given limit replaces the tenth too
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.removals) + " of " + std::to_string(c.cloudUsers));
        const std::string refusal = removalRefusal(removing(c.removals, c.cloudUsers), c.maxRemovals, c.confirmed);
        EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
        if (c.refused) {
            EXPECT_NE(refusal.find("--confirm-removals " + std::to_string(c.removals)), std::string::npos) << refusal;
        }
    }
}

} // namespace
