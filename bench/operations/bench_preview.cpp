// Benchmark of the batch preview's own work against two references in the same run: the users' pages parsed (what
// every read of the user list pays), and parsed and kept as the users export keeps them; then the same pages
// parsed, indexed and compared with an Update sheet, and the preview workbook written.
#include "operations/preview.h"
#include "operations/userspage.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string userName(int i) {
    return "user" + std::to_string(i) + "@example.com";
}

// Page bodies as the simulator sends them, 50 users a page.
std::vector<std::string> pages(int users) {
    std::vector<std::string> bodies;
    // The test for first == 0 lets the loop run once without users, so a cloud of zero users still
    // sends one page with an empty list.
    for (int first = 0; first < users || first == 0; first += 50) {
        nlohmann::json page;
        // True on each page but the last: with 120 users the pages starting at 0 and 50 get true,
        // and the one at 100 gets false, as 150 is not below 120.
        page["truncated"] = first + 50 < users;
        page["users"] = nlohmann::json::array();
        for (int i = first; i < users && i < first + 50; ++i)
            page["users"].push_back(
                {{"id", i},
                 {"username", userName(i)},
                 {"firstName", "First" + std::to_string(i % 97)},
                 {"lastName", "Last" + std::to_string(i % 89)},
                 {"email", userName(i)},
                 {"roles", i % 5 ? nlohmann::json::array({"USER"}) : nlohmann::json::array({"ADMIN", "USER"})},
                 {"deviceGroups", nlohmann::json::array({i % 2 ? "Lab A" : "Lab B"})},
                 {"enabled", i % 7 != 0},
                 {"locked", false},
                 {"isIdpUser", i % 3 == 0},
                 {"idpUsername", ""},
                 {"lastLoginAt", 1678000000000LL + i * 3600000LL},
                 {"createdAt", 1672531200000LL}});
        bodies.push_back(page.dump());
        if (users == 0)
            break;
    }
    return bodies;
}

// Rows that name users spread over the whole cloud; every other row changes the first name.
SheetTable updateSheet(int rows, int users) {
    std::vector<SheetTable::Row> table;
    table.reserve(rows);
    for (int r = 0; r < rows; ++r) {
        // The product is taken as long long because a large row number times 7919 would overflow
        // an int. The modulus reaches about 5% past the last user, so some rows name nobody in the
        // pages: with 1,000 users it is 1,051, row 1 gives user 562, and results from 1,000 to
        // 1,050 are unknown users.
        const int i = static_cast<int>((static_cast<long long>(r) * 7919) % (users + users / 20 + 1));
        // The cells must stay in the order of the column names below. Last name, Enabled and the
        // unchanged first names repeat the formulas in pages, so a change there has to be made
        // here too.
        table.push_back({CellValue::fromText(userName(i)),
                         CellValue::fromText(r % 2 ? "Changed" : "First" + std::to_string(i % 97)),
                         CellValue::fromText("Last" + std::to_string(i % 89)), CellValue::fromBoolean(i % 7 != 0),
                         CellValue::fromBoolean(false), CellValue::fromBoolean(true), CellValue()});
    }
    return SheetTable({"Email", "FirstName", "LastName", "Enabled", "TempPassword", "IsIdpUser", "Password"},
                      std::move(table), "UpdateUser");
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_preview parse|export|preview USERS ROWS\n");
        return 2;
    }
    const std::string task = argv[1];
    // atoi gives 0 for text that is not a number, which pages turns into a single empty page.
    const int users = std::atoi(argv[2]);
    const int rows = std::atoi(argv[3]);
    const std::vector<std::string> bodies = pages(users);
    const SheetTable sheet = updateSheet(rows, users);

    // Pages and sheet are built before the clock starts, so making the test data is not part of
    // any figure.
    const Clock::time_point start = Clock::now();
    CloudUsers cloud;
    std::vector<SheetTable::Row> exported;
    std::size_t seen = 0;
    for (const std::string &body : bodies) {
        UsersPage page = parseUsersPage(body);
        nlohmann::json &list = page.document.at("users");
        // Counted before the list is moved into the index below, since list refers to the page's
        // own data and not to a copy.
        seen += list.size();
        if (task == "preview")
            cloud.addAll(std::move(list));
        else if (task == "export")
            appendUsers(page, exported);
    }
    // What this covers depends on the task: parsing alone, parsing plus the export rows, or
    // parsing plus the index. The difference from a parse run is the cost of keeping the users.
    const double read = secondsSince(start);
    if (task == "parse" || task == "export") {
        std::printf("%zu users in %zu pages %s in %.3f s\n", seen, bodies.size(),
                    task == "parse" ? "parsed" : "parsed and kept as export rows", read);
        return 0;
    }
    const Clock::time_point compared = Clock::now();
    const BatchPreview preview = previewBatch(updateUsersBatch(), sheet, cloud);
    const double compare = secondsSince(compared);
    const Clock::time_point written = Clock::now();
    writePreviewWorkbook(preview, previewFileName(updateUsersBatch()));
    // The workbook's clock is read while these arguments are evaluated, after writePreviewWorkbook
    // has returned.
    std::printf("%zu users read and indexed in %.3f s; %d rows compared in %.3f s (%s); workbook in %.3f s\n",
                cloud.size(), read, rows, compare, previewCountsText(preview).c_str(), secondsSince(written));
    return 0;
}
