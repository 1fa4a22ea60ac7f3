// Users search pages: parsing into rows, value kinds, page failures and the last-login text.
#include "operations/operationerror.h"
#include "operations/userspage.h"
#include "tests/support/scopedtimezone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace {

CellValue text(const std::string &value) {
    return CellValue::fromText(value);
}

} // namespace

// Reads one page holding two users and a bare number, then a page without users. The expected
// cells separate three things that look alike in a sheet: a null, a missing member and a value of
// an unexpected kind.
TEST(UsersPage, OneRowPerElementWithValuesOfTheirKindAndEmptyTextForMissingMembers) {
    // The last-login text depends on the local time zone, so the zone is fixed before the page is
    // read. Otherwise the expected time would hold only on some machines.
    ScopedTimeZone utc("UTC");
    const std::string body = R"({"truncated": true, "total": 3, "users": [
        {"username":"ann","firstName":"Ann","lastName":"Lee","email":"ann@example.com","roles":["Admin","QA"],
         "deviceGroups":[],"enabled":true,"locked":false,"isIdpUser":false,"lastLoginAt":1678000000000,"extra":1},
        {"username":"bob","firstName":null,"lastName":"Ray","roles":["User"],"deviceGroups":["G1"],
         "enabled":false,"locked":true,"isIdpUser":1,"lastLoginAt":null},
        7
    ]})";
    // The row already present shows that reading appends: one earlier row and three elements make
    // four rows, and the new ones start at index 1.
    std::vector<SheetTable::Row> rows = {SheetTable::Row(10, text("earlier"))};
    EXPECT_TRUE(readUsersPage(body, rows));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1], (SheetTable::Row{text("ann"), text("Ann"), text("Lee"), text("ann@example.com"),
                                        CellValue::fromList({text("Admin"), text("QA")}), CellValue::fromList({}),
                                        CellValue::fromBoolean(true), CellValue::fromBoolean(false),
                                        CellValue::fromBoolean(false), text("Sun Mar  5 07:06:40 2023 IST")}));
    // A null firstName gives an empty cell, but the missing email gives a cell with empty text.
    // isIdpUser keeps its number 1 instead of turning into a boolean, and a null lastLoginAt gives
    // empty text like a missing one.
    EXPECT_EQ(rows[2],
              (SheetTable::Row{text("bob"), CellValue(), text("Ray"), text(""), CellValue::fromList({text("User")}),
                               CellValue::fromList({text("G1")}), CellValue::fromBoolean(false),
                               CellValue::fromBoolean(true), CellValue::fromNumber(1), text("")}));
    // The element 7 is no object, yet it keeps its place as a row of ten empty texts, so rows and
    // page elements stay in step.
    EXPECT_EQ(rows[3], SheetTable::Row(10, text("")));
    EXPECT_EQ(rows[1][4].cellText(), R"(["Admin","QA"])");

    // The return value is the page's truncated flag, not whether rows were added.
    EXPECT_FALSE(readUsersPage(R"({"users":[],"truncated":false})", rows));
    EXPECT_EQ(rows.size(), 4u);
}

TEST(UsersPage, MalformedPagesFailAndAppendNothing) {
    // The brackets are never closed, so this page is invalid JSON as well as deeply nested.
    const std::string deep = R"({"truncated":false,"users":)" + std::string(50000, '[');
    const std::string pages[] = {
        "<html><body>Gateway Timeout</body></html>",
        deep,                                                         // would overflow the stack of a recursive parse
        "{\"truncated\":false,\"users\":[{\"username\":\"a\xFF\"}]}", // not UTF-8
        "",
        "[]",
        R"({"users":[{"username":"a"}]})",
        R"({"truncated":false})",
        R"({"truncated":"true","users":[]})",
        R"({"truncated":null,"users":[]})",
        R"({"truncated":true,"users":{"username":"a"}})",
        R"({"truncated":true,"users":null})",
    };
    // Each page gets its own empty list, so a row left behind by a partly read page would show.
    for (const std::string &page : pages) {
        std::vector<SheetTable::Row> rows;
        EXPECT_THROW(readUsersPage(page, rows), OperationError) << page.substr(0, 80);
        EXPECT_TRUE(rows.empty()) << page.substr(0, 80);
    }
}

// What the export learns of a page before the next request, against the page's document: the same failure, or the
// same `truncated` and number of users.
TEST(UsersPage, ReadingThroughAgreesWithTheDocument) {
    // Turns a reading into comparable text: the flag and the number of users on success, such as
    // "true 4", or the error's message. Comparing these texts therefore demands the same message
    // from both readers, not merely that both fail. An exception of another type is not caught
    // here and fails the test.
    const auto verdict = [](const std::function<std::pair<bool, std::size_t>()> &read) {
        try {
            const auto [truncated, users] = read();
            return std::string(truncated ? "true " : "false ") + std::to_string(users);
        } catch (const OperationError &error) {
            return std::string(error.what());
        }
    };
    // Only members of the outermost object count. In the second page the users and truncated
    // inside "more" change nothing, so the verdict is "false 2"; in the third the repeated names
    // give "true 1".
    const std::string pages[] = {
        R"({"truncated":true,"users":[1,[2,3],{"users":[4,5],"truncated":false},null]})",
        R"({"users":[{"a":[1]},{}],"truncated":false,"more":{"users":[9,9,9],"truncated":1}})",
        R"({"truncated":false,"users":[1,2,3],"users":[4],"truncated":true})", // the last of a name counts
        R"({"truncated":false,"users":[1,2],"users":{"a":1}})",
        R"({"truncated":false,"users":{"a":1},"users":[]})",
        R"({"truncated":false,"truncated":"no","users":[]})",
        R"({"users":[],"nested":{"truncated":false}})",
        R"({"truncated":false,"list":[{"users":[]}]})",
        R"([{"truncated":false,"users":[]}])",
        R"({"truncated":false,"users":[]} {})",
        R"({"truncated":false,"users":[1e400]})",
        "{\"truncated\":false,\"users\":[\"\xC3\x28\"]}",
        R"({"truncated":false,"users":[)" + std::string(600, '[') + std::string(600, ']') + "]}",
        R"({"truncated":false,"users":[)" + std::string(400, '[') + std::string(400, ']') + "]}",
        R"(  {"truncated" : true , "users" : [ ] }  )",
    };
    for (const std::string &page : pages) {
        // Scanning and counting both run inside the verdict, so a failure in either step becomes
        // text to compare.
        const std::string scanned = verdict([&] {
            const UsersPage read = scanUsersPage(page);
            return std::make_pair(read.truncated, scannedUsers(read));
        });
        const std::string parsed = verdict([&] {
            const UsersPage read = parseUsersPage(page);
            return std::make_pair(read.truncated, pageUsers(read).size());
        });
        EXPECT_EQ(scanned, parsed) << page.substr(0, 80);
    }
    // Agreement alone would also hold if both readers were wrong in the same way, so one result is
    // pinned. The list has four direct elements; those nested in [2,3] and in the inner users do
    // not count.
    EXPECT_EQ(verdict([] {
                  const UsersPage read = scanUsersPage(R"({"truncated":true,"users":[1,[2,3],{"users":[4]},null]})");
                  return std::make_pair(read.truncated, read.users);
              }),
              "true 4");
}

// A page's document holds only what its reader uses, and what it takes is counted before it is built: by what
// parsing makes of the members read, not by the bytes of the page.
TEST(UsersPage, DocumentHoldsOnlyWhatIsReadAndItsCostIsKnownBeforehand) {
    const std::vector<std::string> members = {"username", "roles", "email"};
    // The second argument names the user members to keep. The scan already yields the flag and the
    // number of users, before loadUsersPage fills the document.
    UsersPage page = scanUsersPage(
        R"({"total":[[],[],[]],"truncated":true,"users":[{"username":"ann","junk":{"a":[1,2]},"roles":["Admin"]},)"
        R"("not a user",[[1]],{"email":null}],"more":{"users":[]}})",
        members);
    EXPECT_TRUE(page.truncated);
    EXPECT_EQ(scannedUsers(page), 4u);
    loadUsersPage(page);
    // Elements that are no objects become null instead of vanishing, so the list still has four
    // entries. "junk", "total" and "more" are left out.
    EXPECT_EQ(page.document, nlohmann::json::parse(R"({"truncated":true,"users":[{"username":"ann","roles":["Admin"]},)"
                                                   R"(null,null,{"email":null}]})"));
    // The two nulls standing in for non-users are not counted, while the null of the email is.
    EXPECT_EQ(page.memberValues, 4u); // "ann", the list, "Admin", null

    // The same bytes cost what their document takes: empty lists in a member read take many times their text,
    // in a member left aside nothing.
    const auto page100k = [](const std::string &member) {
        // Builds 100000 empty lists in 299999 characters: two for the first and three for each
        // further one with its comma.
        std::string list = "[]";
        for (int i = 1; i < 100000; ++i)
            list += ",[]";
        return R"({"truncated":false,"users":[{"username":"a",")" + member + R"(":[)" + list + "]}]}";
    };
    // "roles" and "notes" have the same length, so the two pages differ in cost only because one
    // member is read and the other is not. Neither page is loaded: the costs are known from the
    // scan alone.
    const UsersPage read = scanUsersPage(page100k("roles"));
    const UsersPage leftAside = scanUsersPage(page100k("notes"));
    EXPECT_EQ(read.body.size(), leftAside.body.size());
    EXPECT_GT(read.documentBytes, 20 * read.body.size());
    // The 100000 inner lists, the list around them and the user name make 100002 values.
    EXPECT_GT(read.memberValues, 100000u);
    EXPECT_LT(leftAside.documentBytes, 1000u);
    // The export reads its ten columns' members; the row of a document built so is the row of the whole.
    UsersPage exported = scanUsersPage(R"({"truncated":false,"users":[{"username":"a","x":1,"locked":true,)"
                                       R"("lastLoginAt":5,"idpUsername":"i"}]})");
    loadUsersPage(exported);
    // Both rows are made in the same time zone, so the last-login text can be compared without
    // fixing one.
    EXPECT_EQ(userRow(pageUsers(exported).at(0)),
              userRow(nlohmann::json::parse(R"({"username":"a","locked":true,"lastLoginAt":5})")));
    // Of the five members, "x" and "idpUsername" are dropped because the default selection does
    // not include them.
    EXPECT_EQ(pageUsers(exported).at(0).size(), 3u);
}

TEST(UsersPage, CellFromJsonKeepsKindsAndRendersObjectsAsText) {
    EXPECT_EQ(cellFromJson(nullptr), CellValue());
    EXPECT_EQ(cellFromJson(2.5), CellValue::fromNumber(2.5));
    // A list without objects becomes a list cell, with nested lists and nulls converted in the
    // same way.
    EXPECT_EQ(cellFromJson(nlohmann::json::parse(R"([1,"a",null,[true]])")),
              CellValue::fromList({CellValue::fromNumber(1), text("a"), CellValue(),
                                   CellValue::fromList({CellValue::fromBoolean(true)})}));
    EXPECT_EQ(cellFromJson(nlohmann::json::parse(R"({"b":1})")), text(R"({"b":1})"));
    // Objects inside a list stay JSON values, not JSON strings of their text.
    EXPECT_EQ(cellFromJson(nlohmann::json::parse(R"([{"id":1,"name":"Lab \"A\""},"x"])")),
              text(R"([{"id":1,"name":"Lab \"A\""},"x"])"));
}

TEST(UsersPage, TargetsAdvanceByFifty) {
    EXPECT_EQ(usersSearchTarget("https://acme.app.tessaron.com/", 0),
              "https://acme.app.tessaron.com/api/v1/users/search?_skip=0");
    // Three steps give 150, which pins the step at 50. The offset goes into the address unchanged,
    // so callers pass a number of users, not a page number.
    EXPECT_EQ(usersSearchTarget("https://acme.app.tessaron.com/", 3 * kUsersPageStep),
              "https://acme.app.tessaron.com/api/v1/users/search?_skip=150");
}

TEST(LastLogin, LocalTimeTextWithEnglishNamesUnderTwoZones) {
    // Each json text is parsed first, so the inputs cover numbers as well as strings of digits.
    // Milliseconds are cut to whole seconds: 1678000000999 gives the same text as 1678000000000.
    // The value must be at least 1 after its fraction is cut, so 999 gives the first second of
    // 1970 but 0.9 gives nothing. Strings with a fraction or a leading space, and values too
    // large, give empty text too. The ending IST is the same under both zones; only the clock time
    // moves, by five and a half hours.
    const struct {
        const char *json;
        const char *utc;
        const char *kolkata;
    } cases[] = {
        {"1678000000000", "Sun Mar  5 07:06:40 2023 IST", "Sun Mar  5 12:36:40 2023 IST"},
        {"1678000000999", "Sun Mar  5 07:06:40 2023 IST", "Sun Mar  5 12:36:40 2023 IST"},
        {"1678000000999.9", "Sun Mar  5 07:06:40 2023 IST", "Sun Mar  5 12:36:40 2023 IST"},
        {R"("1678000000000")", "Sun Mar  5 07:06:40 2023 IST", "Sun Mar  5 12:36:40 2023 IST"},
        {"1703505600000", "Mon Dec 25 12:00:00 2023 IST", "Mon Dec 25 17:30:00 2023 IST"},
        {"1709164800000", "Thu Feb 29 00:00:00 2024 IST", "Thu Feb 29 05:30:00 2024 IST"},
        {"999", "Thu Jan  1 00:00:00 1970 IST", "Thu Jan  1 05:30:00 1970 IST"},
        {"0.9", "", ""},
        {"0", "", ""},
        {"-5000", "", ""},
        {R"("-5000")", "", ""},
        {"null", "", ""},
        {"true", "", ""},
        {"[1678000000000]", "", ""},
        {R"({"at":1})", "", ""},
        {R"("12.5")", "", ""},
        {R"(" 1678000000000")", "", ""},
        {R"("")", "", ""},
        {R"("99999999999999999999")", "", ""},
        {"1e300", "", ""},
        {"18446744073709551615", "", ""},
    };
    for (const char *zone : {"UTC", "Asia/Kolkata"}) {
        // Lives for one pass of the outer loop, so every case of that pass is converted under the
        // same zone.
        ScopedTimeZone scoped(zone);
        for (const auto &c : cases) {
            const std::string expected = std::string(zone) == "UTC" ? c.utc : c.kolkata;
            EXPECT_EQ(lastLoginText(nlohmann::json::parse(c.json)), expected) << zone << " " << c.json;
        }
    }
}
