// Writes "Tessaron Users Template.xlsx": the input sheet of every batch kind and the roster of Sync Users, with
// their columns and one example row each, and a "Read me" sheet with a line on every column.
#include "operations/batchkind.h"
#include "workbook/xlsxwriter.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Builds one sheet per batch kind, a roster sheet and a sheet of notes, then writes them all to
// the path given on the command line. Literal lists of this type supply an example cell and a note
// for each column name. For a batch kind, the kind's own column list decides which columns appear
// and in what order, and the literal list is only looked up by name; the roster has no kind, so
// its literal list is used as it stands. Notes pile up while the sheets are built, so the notes
// table can only be made after them.
struct Column {
    const char *name;
    CellValue example;
    const char *note;
};

CellValue text(const char *value) {
    return CellValue::fromText(value);
}

// Not a password anyone could keep: the administrator has to put a real one in.
const char *const kPasswordPlaceholder = "REPLACE-with-a-password";

// The example and note of the named column; null when the template has none for it.
const Column *columnOf(const std::vector<Column> &columns, const char *name) {
    // Compares the characters, not the pointers, and letter case counts. The result points into
    // the vector, so it is good only while that list lives unchanged.
    for (const Column &column : columns)
        if (std::strcmp(column.name, name) == 0)
            return &column;
    return nullptr;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tessaron-template OUTPUT.xlsx\n");
        return 2;
    }
    const CellValue yes = CellValue::fromBoolean(true);
    const CellValue no = CellValue::fromBoolean(false);

    // The order of entries here has no effect on the sheet, since they are found by name. An entry
    // whose name the kind does not list appears neither in the sheet nor among the notes.
    const std::vector<Column> create = {
        {"Email", text("jane.doe@example.com"), "The account's e-mail address; it is also its user name."},
        {"FirstName", text("Jane"), "First name."},
        {"LastName", text("Doe"), "Last name."},
        {"Roles", text(R"(["USER"])"), "JSON: a list of role names in square brackets, such as [\"USER\"]."},
        {"DeviceGroups", text(R"(["Lab A"])"),
         "JSON: a list of device-group names in square brackets, such as [\"Lab A\",\"Lab B\"]; [] for none."},
        {"Enabled", yes, "TRUE or FALSE: whether the account may sign in."},
        {"TempPassword", yes,
         "TRUE or FALSE: whether Password is a temporary one, to be changed at the first sign-in."},
        {"IsIdpUser", no, "TRUE or FALSE: whether the user signs in through the identity provider (single sign-on)."},
        {"IdpUsername", CellValue(), "The user's name at the identity provider; leave empty when IsIdpUser is FALSE."},
        {"Password", text(kPasswordPlaceholder),
         "The account's first password. Sent to the cloud, never written to the log workbook."},
    };
    const std::vector<Column> update = {
        {"Email", text("jane.doe@example.com"), "The account to change, by its e-mail address (its user name)."},
        {"FirstName", text("Jane"), "First name."},
        {"LastName", text("Doe-Smith"), "Last name."},
        {"Enabled", yes, "TRUE or FALSE: whether the account may sign in."},
        {"TempPassword", no, "TRUE or FALSE: whether Password is a temporary one, to be changed at the next sign-in."},
        {"IsIdpUser", no, "TRUE or FALSE: whether the user signs in through the identity provider (single sign-on)."},
        {"Password", text(kPasswordPlaceholder),
         "The new password, sent only in rows whose IsIdpUser is FALSE; never written to the log workbook."},
    };
    // The roster of Sync Users: Create Users' columns, one row per user who should exist.
    const std::vector<Column> sync = {
        {"Email", text("jane.doe@example.com"),
         "A user who should exist, by e-mail address (the user name), matched exactly, letter case included; each "
         "user once. Cloud users not named here are kept, disabled or deleted as the sync is told."},
        {"FirstName", text("Jane"), "First name; a user whose first name differs is updated."},
        {"LastName", text("Doe"), "Last name; a user whose last name differs is updated."},
        {"Roles", text(R"(["USER"])"),
         "JSON: a list of role names, sent when the user is created. An existing user's roles are never changed by "
         "Sync; a difference is reported in the preview."},
        {"DeviceGroups", text(R"(["Lab A"])"),
         "JSON: a list of device-group names, sent when the user is created; [] for none. An existing user's device "
         "groups are never changed by Sync; a difference is reported in the preview."},
        {"Enabled", yes, "TRUE or FALSE: whether the account may sign in; a user whose state differs is updated."},
        {"TempPassword", yes, "TRUE or FALSE: whether Password is a temporary one, sent with a create or an update."},
        {"IsIdpUser", no,
         "TRUE or FALSE: whether the user signs in through the identity provider; a user whose flag differs is "
         "updated."},
        {"IdpUsername", CellValue(), "The user's name at the identity provider, sent when the user is created."},
        {"Password", text(kPasswordPlaceholder),
         "Sent when the user is created, and with an update of a user whose IsIdpUser is FALSE; never written to a "
         "log workbook."},
    };
    const std::vector<Column> remove = {
        {"UserID", text("jane.doe@example.com"), "The user name (e-mail address) of the account to delete."},
    };

    // The examples and notes of each kind's sheet.
    const std::pair<const BatchKind *, const std::vector<Column> *> described[] = {
        {&createUsersBatch(), &create}, {&updateUsersBatch(), &update}, {&deleteUsersBatch(), &remove}};

    // Gives "sheet for title" pairs parted by commas; the separator is empty only while the string
    // is, so none leads the list.
    std::string sheetsOfOperations;
    for (const BatchKind *kind : batchKinds())
        sheetsOfOperations += (sheetsOfOperations.empty() ? "" : ", ") + kind->inputSheet + " for " + kind->title;
    // The first two rows leave Sheet and Column empty because they concern the whole workbook. The
    // rows for single columns follow in the order the sheets are built.
    std::vector<SheetTable::Row> notes = {
        {text(""), text(""),
         CellValue::fromText("Each operation reads the sheet of its name: " + sheetsOfOperations +
                             ", SyncUsers for Sync Users from a Roster"
                             ". Row 1 holds the column names, written exactly as here; columns may "
                             "stand in any order, and further columns are copied to the log workbook. Replace the "
                             "example rows with your own: one row per account.")},
        {text(""), text(""),
         text("Only Roles and DeviceGroups hold JSON; every other cell is sent as its text (TRUE as \"True\", "
              "an empty cell as \"nan\").")},
    };
    std::vector<SheetTable> sheets;
    // Makes room for the batch kinds only. The roster added later may move the elements, so
    // pointers into this vector must not be taken before that.
    sheets.reserve(batchKinds().size());
    for (const BatchKind *kind : batchKinds()) {
        const std::vector<Column> *columns = nullptr;
        // Kinds are matched by address, so batchKinds() has to hand out the very objects that the
        // functions named in the table return. A kind without an entry leaves the pointer null.
        for (const auto &[describedKind, itsColumns] : described)
            if (describedKind == kind)
                columns = itsColumns;
        std::vector<std::string> names;
        SheetTable::Row example;
        for (const KindColumn &read : kind->columns) {
            // A kind with no list and a list lacking this column end the same way, with a null
            // pointer and the error below.
            const Column *column = columns ? columnOf(*columns, read.name) : nullptr;
            if (!column) {
                // A kind the template does not describe yet would ship a sheet nobody can fill in.
                std::fprintf(stderr, "no example and note for the column %s of the sheet %s\n", read.name,
                             kind->inputSheet.c_str());
                // Nothing has been written by this point, so a gap in the descriptions leaves no
                // partial workbook behind.
                return 1;
            }
            // Names and example cells grow together, which keeps each example under its own
            // heading.
            names.emplace_back(read.name);
            example.push_back(column->example);
            notes.push_back({CellValue::fromText(kind->inputSheet), text(column->name), text(column->note)});
        }
        sheets.emplace_back(names, std::vector<SheetTable::Row>{example});
    }

    // The roster takes Create Users' columns but is not a batch kind of its own.
    {
        std::vector<std::string> names;
        SheetTable::Row example;
        // No lookup here: the order of the sync list is the column order of the sheet, and nothing
        // checks its names against the create list.
        for (const Column &column : sync) {
            names.emplace_back(column.name);
            example.push_back(column.example);
            notes.push_back({text("SyncUsers"), text(column.name), text(column.note)});
        }
        sheets.emplace_back(names, std::vector<SheetTable::Row>{example});
    }

    // Made only now, when both the batch kinds and the roster have added their notes.
    const SheetTable readMe({"Sheet", "Column", "Note"}, notes);
    // The notes first, so that they are what opens.
    std::vector<NamedSheet> book = {{"Read me", &readMe}};
    // Sheet i belongs to kind i, because the loop above adds exactly one sheet per kind or ends
    // the program. With three kinds, indexes 0 to 2 are theirs and index 3 is the roster.
    for (std::size_t i = 0; i < batchKinds().size(); ++i)
        book.push_back({batchKinds()[i]->inputSheet, &sheets[i]});
    // The roster was appended last, so back() is its sheet; a sheet added after it would take its
    // place here.
    book.push_back({"SyncUsers", &sheets.back()});
    try {
        // The book holds pointers to readMe and into the sheets vector, so neither may change or
        // go away before this returns.
        writeSheets(book, argv[1]);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
