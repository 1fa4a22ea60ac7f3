// The devices and users exports end to end: the real window, Run, the cloud simulator and the written workbook.
#include "tests/operations/operationswindow.h"
#include "tests/support/scopedtimezone.h"

#include "service/encoding.h"
#include "workbook/xlsxreader.h"

#include <QMessageBox>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace {

CellValue text(const std::string &value) {
    return CellValue::fromText(value);
}

// An empty cell and a cell holding empty text both come out as "". Tests that need to tell them
// apart compare whole rows with CellValue() instead.
std::vector<std::string> columnTexts(const SheetTable &table, const std::string &column) {
    std::vector<std::string> values;
    for (std::size_t row = 0; row < table.rowCount(); ++row)
        values.push_back(table.cell(column, row).isEmpty() ? "" : table.cell(column, row).cellText());
    return values;
}

std::string successText(const std::string &path) {
    return "Operation Successful. Please refer " + path + " file for the details";
}

// The search resumes one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string &haystack, const std::string &needle) {
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

// The order matters as well as the names: the tests compare it with the sheet's header row, and
// the expected rows list their cells in the same order.
const std::vector<std::string> kDeviceHeaders = {"Manufacturer", "Model",    "OS",         "OS Version",
                                                 "Status",       "DeviceID", "Resolution", "Location"};
const std::vector<std::string> kUserHeaders = {"User Name",     "First Name", "Last Name", "Email",     "Roles",
                                               "Device Groups", "Enabled",    "Locked",    "IsIdpUser", "Last Login"};

// Each test gets its own simulator and its own window, so requests, console text and written files
// do not carry over from one test to the next.
class Exports : public ::testing::Test {
protected:
    // Runs after every test of the fixture, so each export is also checked for leaking the token
    // into the console or the log. The token is looked for in its plain form and in both encoded
    // forms, because the devices request carries it encoded in its target, where a search for the
    // plain text would miss it.
    void TearDown() override {
        const std::vector<std::string> secrets = {kTestToken, percentEncode(kTestToken), formEncode(kTestToken)};
        expectNoSecrets(window.console(), secrets, "the console");
        expectNoSecrets(window.errorLog(), secrets, "info.log");
    }

    // Declared before the window, which is built from it. Members are destroyed in reverse order,
    // so the window is gone before the simulator it talks to.
    std::unique_ptr<CloudSimulator> sim = startOperationsSimulator();
    OperationsWindow window{*sim};
};

// The order by status goes by code point and so tells case apart: "Available" comes before "Busy",
// and "available" after both. D-2 and D-4 share a status and keep the order in which they were
// received.
TEST_F(Exports, DevicesListIsFetchedWithTheEncodedTokenAndSortedByStatus) {
    sim->addHandset({"Samsung", "Galaxy S23", "Android", "14", "Busy", "D-1", "1080x2340", "Lab 1"});
    sim->addHandset({"Apple", "iPhone 14", "iOS", "17.1", "Available", "D-2", "1170x2532", "Lab 2"});
    sim->addHandset({"Google", "Pixel 7", "Android", "13", "available", "D-3", "1080x2400", "Lab 3"});
    sim->addHandset({"Apple", "iPad Air", "iOS", "16.4", "Available", "D-4", "1640x2360", "Lab 4"});
    const std::string path = window.file("devices.xlsx").string();
    const auto dialogs = window.run("Export Devices List", path);

    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Success"));
    EXPECT_EQ(dialogs[0].text.toStdString(), successText(path));
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The plus, the blank and the slash in the token must all be escaped. A bare plus in a query
    // is often read as a blank, which would make it a different token.
    EXPECT_EQ(requests[0].target, "/services/handsets?operation=list&securityToken=tok%2Ben%204711%2FTest");
    // Cuts the port off before comparing. Without a colon, find gives npos and substr keeps the
    // whole host.
    EXPECT_EQ(requests[0].host.substr(0, requests[0].host.find(':')), sim->xmlHost());
    // The devices list takes its token in the query, so the header that the users export sends
    // must be absent here.
    EXPECT_FALSE(requests[0].header("Tessaron-Authorization").has_value());
    EXPECT_EQ(requests[0].body, "");

    const SheetTable sheet = readSheet(path, "Devices List");
    EXPECT_EQ(sheet.columnNames(), kDeviceHeaders);
    EXPECT_EQ(columnTexts(sheet, "DeviceID"), (std::vector<std::string>{"D-2", "D-4", "D-1", "D-3"}));
    EXPECT_EQ(sheet.rows()[0], (SheetTable::Row{text("Apple"), text("iPhone 14"), text("iOS"), text("17.1"),
                                                text("Available"), text("D-2"), text("1170x2532"), text("Lab 2")}));
}

// Element names match in either case, markup inside a value is dropped but its text kept
// ("Sam<i>sung</i>" gives "Samsung"), and character references are decoded. The first handset has
// no location and must not take the second one's: each row is filled from its own handset.
TEST_F(Exports, DevicesListIsReadLenientlyOneRowPerHandset) {
    sim->answerPath("/services/handsets",
                    scripted(200,
                             "<?xml version=\"1.0\"?>\n<Handsets>\n"
                             "<HandSet><MANUFACTURER>Sam<i>sung</i></MANUFACTURER><Model>A&amp;B &#x2013; 5G</Model>"
                             "<os/><OSVersion>14</OSVersion><Status>Busy</Status><DeviceID>D-1</DeviceID>"
                             "<Resolution>1080x2340</Resolution></HandSet>\n"
                             "<handset><manufacturer>Apple</manufacturer><model>iPhone</model><os>iOS</os>"
                             "<osversion>17</osversion><status>Available</status><deviceid>D-2</deviceid>"
                             "<resolution>1170x2532</resolution><location>Lab &lt;2&gt;</location></handset>\n"
                             "</Handsets>\n",
                             "text/xml"));
    const std::string path = window.file("devices.xlsx").string();
    const auto dialogs = window.run("Export Devices List", path);

    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Success"));
    const SheetTable sheet = readSheet(path, "Devices List");
    ASSERT_EQ(sheet.rowCount(), 2u);
    EXPECT_EQ(columnTexts(sheet, "DeviceID"), (std::vector<std::string>{"D-2", "D-1"}));
    EXPECT_EQ(columnTexts(sheet, "Location"), (std::vector<std::string>{"Lab <2>", ""}));
    // The empty os element and the missing location both give an empty cell, not a text cell of
    // length zero.
    EXPECT_EQ(sheet.rows()[1], (SheetTable::Row{text("Samsung"), text("A&B \u2013 5G"), CellValue(), text("14"),
                                                text("Busy"), text("D-1"), text("1080x2340"), CellValue()}));
}

// An error page is no handset list: the general failure, and the earlier export stays.
TEST_F(Exports, DevicesErrorPageFailsAndKeepsTheEarlierExport) {
    sim->addHandset({"Apple", "iPhone", "iOS", "17", "Busy", "D-1", "1x1", "Lab"});
    const std::string path = window.file("devices.xlsx").string();
    auto dialogs = window.run("Export Devices List", path);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text.toStdString(), successText(path));

    // The scripted answer serves the next request alone. The page parses without error but holds
    // no handset, and that has to count as a failure: otherwise an empty list would replace the
    // good export.
    sim->answerNext(scripted(500, "<html><body><h1>Internal Server Error</h1></body></html>", "text/html"));
    dialogs = window.run("Export Devices List", path);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text.toStdString(), kGeneralFailure);
    // The dialog stays general, so the status and the start of the page have to reach the console
    // for the cause to be found.
    EXPECT_NE(window.console().find("answered with status 500: <html><body><h1>Internal Server Error"),
              std::string::npos);
    EXPECT_EQ(readSheet(path, "Devices List").rowCount(), 1u);
}

TEST_F(Exports, DevicesRejectedTokenOrNoResponseWritesNothing) {
    sim->addHandset({"Apple", "iPhone", "iOS", "17", "Busy", "D-1", "1x1", "Lab"});
    const std::string path = window.file("devices.xlsx").string();
    // A refused token: the token check's dialog alone.
    auto dialogs = window.run("Export Devices List", path, "made-up-wrong-token");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Failed"));
    // A refused token has a dialog text of its own, apart from the general failure.
    EXPECT_NE(dialogs[0].text, QString(kGeneralFailure));
    EXPECT_FALSE(std::filesystem::exists(path));

    // A good list answered earlier must not be exported when the next request gets no response.
    dialogs = window.run("Export Devices List", path);
    ASSERT_EQ(dialogs.size(), 1u);
    // Removes the good export, so that a file found at the end could only have come from the
    // failed run.
    std::filesystem::remove(path);
    // The header promises chunks but the body is not one, so the client cannot decode the answer
    // and treats it as no response.
    sim->answerNext(scripted(200, "not a chunk", "text/xml", {{"Transfer-Encoding", "chunked"}}));
    dialogs = window.run("Export Devices List", path);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Failed"));
    EXPECT_EQ(dialogs[0].text, QString(kGeneralFailure));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Three runs, three requests: neither the refused nor the broken one was sent again.
    EXPECT_EQ(sim->requests().size(), 3u);
}

// A users export without users still succeeds and writes the header row. Unlike the devices list,
// the token travels in a header and stays out of the target.
TEST_F(Exports, UsersSinglePageWithoutUsersGivesTheHeaderRow) {
    const auto dialogs = window.run("Export Users List", "users.xlsx");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Success"));
    EXPECT_EQ(dialogs[0].text.toStdString(), successText("users.xlsx"));
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/users/search?_skip=0");
    EXPECT_EQ(requests[0].header("Tessaron-Authorization"), std::optional<std::string>(kTestToken));
    const SheetTable sheet = readSheet(window.file("users.xlsx").string(), "Users List");
    EXPECT_EQ(sheet.columnNames(), kUserHeaders);
    EXPECT_EQ(sheet.rowCount(), 0u);
    EXPECT_NE(window.console().find("Trunucated =  False"), std::string::npos);
}

// A path that looks like markup is shown as it is, and the dialog adds the number of rows written.
TEST_F(Exports, DialogTextIsPlainTextWithTheRowCount) {
    sim->addUser({{"username", "a@example.com"}});
    // Qt can take text with such tags for rich text and would then hide them, so the message box
    // has to be set to plain text for the path to show in full.
    const std::string path = "<b>users<i>.xlsx";
    const auto dialogs = window.run("Export Users List", path);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text.toStdString(), successText(path));
    EXPECT_EQ(dialogs[0].details, QStringLiteral("1 row written."));
    EXPECT_EQ(window.ui().msg->textFormat(), Qt::PlainText);
    EXPECT_TRUE(std::filesystem::exists(window.file(path)));
}

// 120 users make pages of 50, 50 and 20, asked for with skips of 0, 50 and 100. The first two
// pages say that more follow and the third that none do, which gives the two True lines and the
// one False line in the console.
TEST_F(Exports, UsersArePagedByFiftyAndWrittenInTheOrderReceived) {
    sim->generate(120, 0);
    const auto dialogs = window.run("Export Users List", "users.xlsx");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Success"));
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(requests[i].target, "/api/v1/users/search?_skip=" + std::to_string(50 * i));
    EXPECT_EQ(occurrences(window.console(), "Trunucated =  True"), 2u);
    EXPECT_EQ(occurrences(window.console(), "Trunucated =  False"), 1u);

    const SheetTable sheet = readSheet(window.file("users.xlsx").string(), "Users List");
    std::vector<std::string> expected;
    for (const auto &user : sim->users())
        expected.push_back(user["username"].get<std::string>());
    EXPECT_EQ(columnTexts(sheet, "User Name"), expected);
    const auto first = sim->users().front();
    // A list goes into one cell as its JSON text, just as dump() writes it, while the flags become
    // boolean cells rather than the words true and false.
    EXPECT_EQ(sheet.cell("Roles", 0), text(first["roles"].dump()));
    EXPECT_EQ(sheet.cell("Enabled", 0), CellValue::fromBoolean(first["enabled"].get<bool>()));
    EXPECT_EQ(sheet.cell("Locked", 0), CellValue::fromBoolean(first["locked"].get<bool>()));
}

// The truncated member alone decides whether another page is fetched: the first page holds no
// users and the export still goes on. The skip grows by the page size of 50, not by the number of
// users received.
TEST_F(Exports, UsersPagesFollowTruncatedAndKeepEveryMemberApart) {
    sim->answerNext(scripted(200, R"({"truncated":true,"users":[]})"));
    sim->answerNext(scripted(200, R"({"truncated":false,"users":[
        {"username":"noemail","firstName":"No","lastName":"Mail","roles":["User"],"deviceGroups":["G1","G2"],
         "enabled":true,"locked":false,"isIdpUser":true,"lastLoginAt":null}]})"));
    const auto dialogs = window.run("Export Users List", "users.xlsx");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, QStringLiteral("Success"));
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/api/v1/users/search?_skip=50");
    const SheetTable sheet = readSheet(window.file("users.xlsx").string(), "Users List");
    ASSERT_EQ(sheet.rowCount(), 1u);
    // The user has no email member, so that cell is empty and the later values stay in their own
    // columns. The null last login gives an empty cell too.
    EXPECT_EQ(sheet.rows()[0],
              (SheetTable::Row{text("noemail"), text("No"), text("Mail"), CellValue(), text(R"(["User"])"),
                               text(R"(["G1","G2"])"), CellValue::fromBoolean(true), CellValue::fromBoolean(false),
                               CellValue::fromBoolean(true), CellValue()}));
}

// A refused token keeps what was gathered, unlike the bad pages tested further down, which write
// nothing. Refused on page 2, the two users of page 1 are written; refused on page 1, the sheet
// has its header row alone. The dialog says Failed either way.
TEST_F(Exports, UsersRejectedTokenWritesWhatWasGatheredWithoutSuccess) {
    const struct {
        const char *name;
        bool firstPageGood;
        std::size_t rows;
    } cases[] = {{"rejected on page 2", true, 2}, {"rejected on page 1", false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The simulator serves both cases, so the recorded requests are cleared for the count to
        // be this case's own.
        sim->clearRequests();
        if (c.firstPageGood)
            sim->answerNext(scripted(200, R"({"truncated":true,"users":[{"username":"a"},{"username":"b"}]})"));
        sim->answerNext(scripted(401, R"({"error":"bad credentials"})"));
        const auto dialogs = window.run("Export Users List", "users.xlsx");
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, QStringLiteral("Failed"));
        EXPECT_NE(dialogs[0].text, QString(kGeneralFailure));
        EXPECT_EQ(sim->requests().size(), c.firstPageGood ? 2u : 1u);
        const SheetTable sheet = readSheet(window.file("users.xlsx").string(), "Users List");
        EXPECT_EQ(sheet.columnNames(), kUserHeaders);
        // Both cases write to the same file, so the zero rows of the second also show that the two
        // rows of the first were replaced.
        EXPECT_EQ(sheet.rowCount(), c.rows);
    }
}

TEST_F(Exports, UsersLastLoginInTheMachinesZone) {
    // Set for the path rather than for the next request, so the same answer serves the runs in
    // both zones.
    sim->answerPath("/api/v1/users/search", scripted(200, R"({"truncated":false,"users":[
        {"username":"ms","lastLoginAt":1678000000000}, {"username":"ms999","lastLoginAt":1678000000999},
        {"username":"text","lastLoginAt":"1678000000000"}, {"username":"epoch","lastLoginAt":999},
        {"username":"zero","lastLoginAt":0}, {"username":"negative","lastLoginAt":-1},
        {"username":"null","lastLoginAt":null}, {"username":"absent"}]})"));
    // The value is in milliseconds and the part second is dropped: 1678000000999 gives the same
    // time as 1678000000000, and 999 gives the first second of 1970. Digits in a string are read
    // like a number. Zero, negative, null and absent values leave the cell empty. The clock time
    // follows the zone, 07:06:40 in UTC and 12:36:40 in Kolkata, while the letters IST are
    // expected in both.
    const struct {
        const char *zone;
        std::vector<std::string> lastLogin;
    } cases[] = {
        {"UTC",
         {"Sun Mar  5 07:06:40 2023 IST", "Sun Mar  5 07:06:40 2023 IST", "Sun Mar  5 07:06:40 2023 IST",
          "Thu Jan  1 00:00:00 1970 IST", "", "", "", ""}},
        {"Asia/Kolkata",
         {"Sun Mar  5 12:36:40 2023 IST", "Sun Mar  5 12:36:40 2023 IST", "Sun Mar  5 12:36:40 2023 IST",
          "Thu Jan  1 05:30:00 1970 IST", "", "", "", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zone);
        // Set before the run, because the times are turned into text during the export. It lasts
        // for one turn of the loop.
        ScopedTimeZone zone(c.zone);
        const auto dialogs = window.run("Export Users List", "users.xlsx");
        ASSERT_EQ(dialogs.size(), 1u);
        const SheetTable sheet = readSheet(window.file("users.xlsx").string(), "Users List");
        EXPECT_EQ(columnTexts(sheet, "Last Login"), c.lastLogin);
    }
}

// Without a true or false in truncated the program cannot know whether users are still to come, so
// it gives up rather than write a list that may be incomplete. The user "early" from the good
// first page is thrown away as well.
TEST_F(Exports, UsersBadPageOrNoResponseEndsTheExportWritingNothing) {
    const struct {
        const char *name;
        ScriptedAnswer second;
    } cases[] = {
        {"page without truncated", scripted(200, R"({"users":[{"username":"late"}]})")},
        {"truncated not a boolean", scripted(200, R"({"truncated":"false","users":[]})")},
        {"not JSON", scripted(502, "<html><body>Bad Gateway</body></html>", "text/html")},
        {"no response", scripted(200, "not a chunk", "application/json", {{"Transfer-Encoding", "chunked"}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim->clearRequests();
        // A good first page puts a row in hand, so the missing file shows that gathered rows are
        // dropped and not merely that there were none.
        sim->answerNext(scripted(200, R"({"truncated":true,"users":[{"username":"early"}]})"));
        sim->answerNext(c.second);
        const auto dialogs = window.run("Export Users List", "users.xlsx");
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, QStringLiteral("Failed"));
        EXPECT_EQ(dialogs[0].text, QString(kGeneralFailure));
        EXPECT_FALSE(std::filesystem::exists(window.file("users.xlsx")));
        // No page is asked for again and no further page follows.
        const auto requests = sim->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, "/api/v1/users/search?_skip=50");
    }
    // Checked once after the loop, so it shows that at least one of the cases reached the log, not
    // that each did.
    EXPECT_NE(window.errorLog().find("Exception occurred"), std::string::npos);
}

} // namespace
