// The template workbook that ships with the utility: each input sheet holds exactly the columns its batch operation
// reads, its example row builds a request, and the "Read me" sheet has a note on every column.
#include "operations/batchsteps.h"
#include "workbook/xlsxreader.h"

#include <gtest/gtest.h>

#include <map>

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

} // namespace
