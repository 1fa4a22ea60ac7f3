// Writes a sample input workbook with the sheets CreateUser, UpdateUser, DeleteUser and SyncUsers, whose rows work
// against the local cloud simulator's generated users (user001@example.com ...).
#include "cloudsim/cloudsimulator.h"
#include "workbook/xlsxwriter.h"

#include <cstdio>
#include <random>

namespace {

// Builds four tables in memory and writes them as sheets to the one path given on the command
// line. The create, update and delete tables are literal rows, while the sync table takes its rows
// from the users a CloudSimulator generates and borrows the create table's column names. Each
// roster row therefore has to keep the create table's order of ten cells. One random engine,
// seeded once per run, supplies every password, so two runs give different workbooks.
CellValue text(const char *value) {
    return CellValue::fromText(value);
}

// A fresh random password for each sample account, so no password is built into the program.
CellValue randomPassword(std::mt19937_64 &random) {
    // Leaves out l, I, O, 0 and 1, which are easily misread when a password is typed by hand. The
    // terminating zero counts in sizeof, hence the minus one below: 57 characters, indexes 0 to
    // 56.
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // The prefix puts an upper-case letter, a lower-case letter and a hyphen in every password,
    // whatever is drawn. With the 14 drawn characters the length is 17.
    std::string password = "Tu-";
    for (int i = 0; i < 14; ++i)
        password += alphabet[random() % (sizeof alphabet - 1)];
    return CellValue::fromText(password);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tessaron-sample-workbook OUTPUT.xlsx\n");
        return 2;
    }
    std::random_device seed;
    std::mt19937_64 random(seed());
    const CellValue yes = CellValue::fromBoolean(true);
    const CellValue no = CellValue::fromBoolean(false);

    // A row whose IsIdpUser is true carries an IdpUsername and an empty Password; the other rows
    // do the reverse.
    const SheetTable create({"Email", "FirstName", "LastName", "Roles", "DeviceGroups", "Enabled", "TempPassword",
                             "IsIdpUser", "IdpUsername", "Password"},
                            {
                                {text("maria.lopez@example.com"), text("Maria"), text("Lopez"), text(R"(["USER"])"),
                                 text(R"(["Lab A"])"), yes, no, no, CellValue(), randomPassword(random)},
                                {text("tom.berg@example.com"), text("Tom"), text("Berg"), text(R"(["ADMIN","USER"])"),
                                 text(R"(["Lab A","Lab B"])"), yes, yes, no, CellValue(), randomPassword(random)},
                                {text("idp.worker@example.com"), text("Ida"), text("Park"), text(R"(["USER"])"),
                                 text("[]"), yes, no, yes, text("ipark"), CellValue()},
                                {text("user001@example.com"), text("Already"), text("There"), text(R"(["USER"])"),
                                 text("[]"), yes, no, no, CellValue(), randomPassword(random)},
                            });
    const SheetTable update(
        {"Email", "FirstName", "LastName", "Enabled", "TempPassword", "IsIdpUser", "Password"},
        {
            {text("user002@example.com"), text("Bruno"), text("Costa-Silva"), yes, no, no, randomPassword(random)},
            {text("user003@example.com"), text("Chen"), text("Wei"), no, no, yes, CellValue()},
            {text("nobody@example.com"), text("No"), text("Body"), yes, no, yes, CellValue()},
        });
    const SheetTable remove({"UserID"}, {
                                            {text("user004@example.com")},
                                            {text("user005@example.com")},
                                            {text("nobody@example.com")},
                                        });
    // A roster of the demo cloud as it starts: its first 290 users as they are (one with a new last name), two
    // new hires, and the last ten left out, for a sync to keep, disable or delete.
    CloudSimulator demoCloud{CloudSimulatorOptions{}};
    demoCloud.generate(300, 0);
    std::vector<SheetTable::Row> roster;
    // Stops on reaching the 291st user, so of the 300 generated the last ten never enter the
    // roster; with the two hires it has 292 rows.
    for (const nlohmann::ordered_json &user : demoCloud.users()) {
        if (roster.size() == 290)
            break;
        // value() falls back to its default when a key is absent, but the plain lookups of roles
        // and deviceGroups below have no fallback: both keys must be present.
        const bool idp = user.value("isIdpUser", false);
        const std::string name = user.value("username", "");
        // Cells go by position, so a change to the create table's columns must be repeated here.
        // IdpUsername stays empty even for an identity provider user, and dump() yields the same
        // JSON text form as the literal rows, such as ["USER"].
        roster.push_back(
            {CellValue::fromText(name), CellValue::fromText(user.value("firstName", "")),
             CellValue::fromText(name == "user006@example.com" ? "Okafor-Lund" : user.value("lastName", "")),
             CellValue::fromText(user["roles"].dump()), CellValue::fromText(user["deviceGroups"].dump()),
             CellValue::fromBoolean(user.value("enabled", true)), no, CellValue::fromBoolean(idp), CellValue(),
             idp ? CellValue() : randomPassword(random)});
    }
    roster.push_back({text("new.hire@example.com"), text("Noor"), text("Haddad"), text(R"(["USER"])"),
                      text(R"(["Lab A"])"), yes, yes, no, CellValue(), randomPassword(random)});
    roster.push_back({text("second.hire@example.com"), text("Lars"), text("Eriksen"), text(R"(["USER"])"), text("[]"),
                      yes, yes, no, CellValue(), randomPassword(random)});
    const SheetTable sync(create.columnNames(), roster);
    try {
        // The sheets are passed as pointers, so all four tables have to stay alive until this call
        // returns.
        writeSheets({{"CreateUser", &create}, {"UpdateUser", &update}, {"DeleteUser", &remove}, {"SyncUsers", &sync}},
                    argv[1]);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
