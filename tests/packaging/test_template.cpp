// The template workbook that ships with the utility: each input sheet holds exactly the columns its batch operation
// reads, its example row builds a request, and the "Read me" sheet has a note on every column.
#include "operations/batchsteps.h"
#include "workbook/xlsxreader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

struct InputSheet {
    const char *name;
    std::vector<std::string> columns;
    RowStep rowStep;
};

const InputSheet kInputSheets[] = {
    {"CreateUser",
     {"Email", "FirstName", "LastName", "Roles", "DeviceGroups", "Enabled", "TempPassword", "IsIdpUser", "IdpUsername",
      "Password"},
     createUserRow},
    {"UpdateUser",
     {"Email", "FirstName", "LastName", "Enabled", "TempPassword", "IsIdpUser", "Password"},
     updateUserRow},
    {"DeleteUser", {"UserID"}, deleteUserRow},
    // A roster is checked as a CreateUser sheet.
    {"SyncUsers",
     {"Email", "FirstName", "LastName", "Roles", "DeviceGroups", "Enabled", "TempPassword", "IsIdpUser", "IdpUsername",
      "Password"},
     createUserRow},
};

const char *const kUsersTarget = "https://acme.app.example.com/api/v1/users";

SheetTable withoutColumn(const SheetTable &table, std::size_t dropped) {
    std::vector<std::string> names = table.columnNames();
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(dropped));
    std::vector<SheetTable::Row> rows = table.rows();
    for (SheetTable::Row &row : rows)
        row.erase(row.begin() + static_cast<std::ptrdiff_t>(dropped));
    return SheetTable(names, rows, table.sheetName());
}

TEST(TemplateWorkbook, EachInputSheetHoldsExactlyTheColumnsItsOperationReads) {
    for (const InputSheet &sheet : kInputSheets) {
        SCOPED_TRACE(sheet.name);
        const SheetTable table = readSheet(TEMPLATE_WORKBOOK, sheet.name);
        EXPECT_EQ(table.columnNames(), sheet.columns);
        ASSERT_EQ(table.rowCount(), 1u);
        // The example row builds its request (the JSON cells parse, the update row sends a password) ...
        EXPECT_NO_THROW(sheet.rowStep(RowCells(table, 0), kUsersTarget, {}));
        // ... and reads every column: without any one of them it fails.
        for (std::size_t column = 0; column < table.columnNames().size(); ++column)
            EXPECT_ANY_THROW(sheet.rowStep(RowCells(withoutColumn(table, column), 0), kUsersTarget, {}))
                << "column " << table.columnNames()[column] << " is not read";
    }
}

TEST(TemplateWorkbook, ReadMeNotesEveryColumnAndSaysWhichHoldJson) {
    const SheetTable notes = readSheet(TEMPLATE_WORKBOOK, "Read me");
    ASSERT_EQ(notes.columnNames(), (std::vector<std::string>{"Sheet", "Column", "Note"}));
    std::map<std::pair<std::string, std::string>, std::string> noted;
    for (std::size_t row = 0; row < notes.rowCount(); ++row) {
        if (notes.cell("Sheet", row).isEmpty())
            continue; // a general note
        const auto key = std::pair(notes.cell("Sheet", row).text(), notes.cell("Column", row).text());
        EXPECT_TRUE(noted.emplace(key, notes.cell("Note", row).text()).second) << key.first << " " << key.second;
    }
    std::size_t columns = 0;
    for (const InputSheet &sheet : kInputSheets) {
        for (const std::string &column : sheet.columns) {
            ++columns;
            const auto note = noted.find({sheet.name, column});
            ASSERT_NE(note, noted.end()) << sheet.name << " " << column;
            EXPECT_FALSE(note->second.empty());
            const bool json = column == "Roles" || column == "DeviceGroups";
            EXPECT_EQ(note->second.rfind("JSON", 0) == 0, json) << sheet.name << " " << column << ": " << note->second;
        }
    }
    EXPECT_EQ(noted.size(), columns);
}

std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The template, the README, tessaron(1) and the shell completion say of every batch kind what the check and the row
// steps do: its sheet, its columns in their order, its log file, its command; the template's notes call exactly the
// JSON columns JSON.
TEST(TemplateWorkbook, TemplateReadmeManPageAndCompletionAgreeWithEveryBatchKind) {
    const std::string readme = fileText(std::string(SOURCE_DIR) + "/README.md");
    const std::string manPage = fileText(std::string(SOURCE_DIR) + "/packaging/tessaron.1");
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(manPage.empty());
    const SheetTable notes = readSheet(TEMPLATE_WORKBOOK, "Read me");
    for (const BatchKind *kind : batchKinds()) {
        SCOPED_TRACE(kind->title);
        const SheetTable table = readSheet(TEMPLATE_WORKBOOK, kind->inputSheet);
        EXPECT_EQ(table.columnNames(), columnNames(*kind));
        EXPECT_TRUE(checkSheet(*kind, table).empty()) << faultList(checkSheet(*kind, table));
        for (const KindColumn &column : kind->columns) {
            std::size_t noted = 0;
            for (std::size_t row = 0; row < notes.rowCount(); ++row) {
                if (notes.cell("Sheet", row).cellText() != kind->inputSheet ||
                    notes.cell("Column", row).cellText() != column.name)
                    continue;
                ++noted;
                EXPECT_EQ(notes.cell("Note", row).text().rfind("JSON", 0) == 0, column.use == CellUse::Json)
                    << column.name;
            }
            EXPECT_EQ(noted, 1u) << column.name;
        }

        // README: "... reads the sheet `CreateUser`", then the table of its columns.
        const std::size_t reads = readme.find("reads the sheet `" + kind->inputSheet + "`");
        ASSERT_NE(reads, std::string::npos);
        const std::size_t tableStart = readme.find("\n|", reads);
        ASSERT_NE(tableStart, std::string::npos);
        std::string header = "|";
        for (const std::string &name : columnNames(*kind))
            header += " " + name + " |";
        EXPECT_EQ(readme.substr(tableStart + 1, readme.find('\n', tableStart + 1) - tableStart - 1), header);
        EXPECT_NE(readme.find("`" + kind->logFile + "`"), std::string::npos);

        // tessaron(1): the command's paragraph names the sheet and the log file.
        const std::size_t command = manPage.find(".BI " + kind->command + " \"");
        ASSERT_NE(command, std::string::npos);
        const std::string paragraph = manPage.substr(command, manPage.find(".TP", command) - command);
        EXPECT_NE(paragraph.find(kind->inputSheet), std::string::npos) << paragraph;
        EXPECT_NE(paragraph.find(kind->logFile), std::string::npos) << paragraph;
    }

    // The shell completion offers every batch command, its batch flags and, after check, every kind.
    const std::string completion = fileText(std::string(SOURCE_DIR) + "/packaging/tessaron.bash-completion");
    ASSERT_FALSE(completion.empty());
    std::string spaced, barred;
    for (const BatchKind *kind : batchKinds()) {
        spaced += (spaced.empty() ? "" : " ") + kind->command;
        barred += (barred.empty() ? "" : " | ") + kind->command;
    }
    EXPECT_NE(completion.find("local commands=\"" + spaced + " "), std::string::npos);
    EXPECT_NE(completion.find("        " + barred + ")\n"), std::string::npos);
    EXPECT_NE(completion.find("compgen -W \"" + spaced + "\" -- \"$cur\""), std::string::npos);
}

} // namespace
