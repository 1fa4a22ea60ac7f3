// The preview of a batch: each row judged against the cloud's users, the Undo sheets and the preview workbook.
#include "operations/preview.h"

#include "operations/operationerror.h"
#include "operations/userspage.h"
#include "text/counts.h"
#include "text/fold.h"
#include "workbook/xlsxwriter.h"

#include <algorithm>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Values quoted in a change are cut here; the Undo sheet keeps them whole.
constexpr std::size_t kShownBytes = 120;
// Undo notes listed one by one on the "Read me" sheet before "and N more".
constexpr std::size_t kListedUndoNotes = 100;

using text::asciiFold;

// Compact JSON; a string that is not valid UTF-8 (possible in a value built by code) gets U+FFFD, never a throw.
template <class AnyJson> std::string compact(const AnyJson &value) {
    return value.dump(-1, ' ', false, AnyJson::error_handler_t::replace);
}

// At most kShownBytes of the text, never cut inside a UTF-8 sequence.
std::string clipped(const std::string &text) {
    // The limit counts bytes, not characters. Returning here for up to 120 bytes also keeps the
    // read of text[cut] below inside the string.
    if (text.size() <= kShownBytes)
        return text;
    std::size_t cut = kShownBytes;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the byte that
    // starts one. With a two-byte letter at bytes 119 and 120, the cut goes from 120 to 119 and
    // the whole letter is left out.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    // The dots come on top of the limit, so a clipped text can be up to 123 bytes long.
    return text.substr(0, cut) + "...";
}

// Spells out an empty text, since a change such as "→ " with nothing after it would be unreadable.
// A value that is absent altogether is worded differently, by shownCloud.
std::string shownText(const std::string &text) {
    return text.empty() ? "(empty)" : clipped(text);
}

// How a boolean member sent as text is read: the words the cloud takes, in any letter case.
std::optional<bool> booleanWord(const std::string &text) {
    const std::string word = asciiFold(text);
    if (word == "true" || word == "1" || word == "yes")
        return true;
    if (word == "false" || word == "0" || word == "no")
        return false;
    // An unknown word is kept apart from a plain no. fieldChange needs the difference to add its
    // remark about the word, and then settles on false, as applyBody does.
    return std::nullopt;
}

// Accepts a JSON boolean or one of the words of booleanWord. Other types give nullopt: the text
// "1" reads as true, but the number 1 does not.
std::optional<bool> cloudBoolean(const std::optional<Json> &value) {
    if (!value)
        return std::nullopt;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_string())
        return booleanWord(value->get_ref<const std::string &>());
    return std::nullopt;
}

std::string booleanText(bool value) {
    return value ? "True" : "False";
}

// "(not shown)" stands for a member that is absent or has no field in CloudUser, "(empty)" for an
// empty string the cloud did show. Strings appear without quotes, other values as compact JSON.
std::string shownCloud(const std::optional<Json> &value) {
    if (!value)
        return "(not shown)";
    if (value->is_string())
        return shownText(value->get_ref<const std::string &>());
    return clipped(compact(*value));
}

// A list as a set: the compact JSON of each element, sorted, repeats dropped. Anything but an array is a set of
// its one value.
template <class AnyJson> std::vector<std::string> asSet(const AnyJson &value) {
    // The elements are kept as JSON text, quotes included, so the string "1" and the number 1
    // remain different elements.
    std::vector<std::string> items;
    if (value.is_array()) {
        items.reserve(value.size());
        for (const auto &item : value)
            items.push_back(compact(item));
        // std::unique drops only neighbours that are equal, so the sort has to come first. The
        // lists ["b","a","b"] and ["a","b"] both end as the same two items.
        std::sort(items.begin(), items.end());
        items.erase(std::unique(items.begin(), items.end()), items.end());
    } else {
        // A single value therefore equals a list holding just that value: "Admin" and ["Admin"]
        // give the same set.
        items.push_back(compact(value));
    }
    return items;
}

// The body keeps its members in order and CloudUser holds plain JSON, which are two different
// types, so the value crosses over as text. The false makes a failed parse return a discarded
// value instead of throwing.
Json toPlainJson(const OrderedJson &value) {
    return Json::parse(compact(value), nullptr, false);
}

// The member of CloudUser that holds what the search shows of a body member.
std::optional<Json> CloudUser::*shownMember(const std::string &member) {
    // Pairs the names of body members with pointers to the fields of CloudUser, so fieldChange can
    // read any of them the same way. A name that is not in the table, such as password, gives a
    // null pointer, and the cloud's side then counts as not shown.
    static const std::pair<const char *, std::optional<Json> CloudUser::*> kShown[] = {
        {"firstName", &CloudUser::firstName},
        {"lastName", &CloudUser::lastName},
        {"email", &CloudUser::email},
        {"roles", &CloudUser::roles},
        {"deviceGroups", &CloudUser::deviceGroups},
        {"enabled", &CloudUser::enabled},
        {"isIdpUser", &CloudUser::isIdpUser},
        {"idpUsername", &CloudUser::idpUsername}};
    for (const auto &[name, field] : kShown)
        if (member == name)
            return field;
    return nullptr;
}

// A missing member reads as an empty text. A value that is not a string comes back as JSON, so a
// JSON true becomes "true" and booleanWord can read it like the word typed in a sheet.
std::string bodyText(const OrderedJson &body, const char *member) {
    const auto found = body.find(member);
    if (found == body.end())
        return {};
    return found->is_string() ? found->get<std::string>() : compact(*found);
}

// "FirstName: Jan → Jane" when the row would change what the search shows, nothing when it would not.
std::optional<std::string> fieldChange(const ComparedField &field, const OrderedJson &body, const CloudUser &user) {
    // The reference below needs an object to refer to when the member has no field in CloudUser. A
    // static one outlives the call and spares a copy of the cloud's value.
    static const std::optional<Json> kNotShown;
    const auto shown = shownMember(field.member);
    const std::optional<Json> &cloud = shown ? user.*shown : kNotShown;
    const std::string head = std::string(field.column) + ": ";
    switch (field.comparison) {
    case Comparison::Text: {
        // Texts compare exactly, letter case included. A cloud value that is absent or not a
        // string counts as a change, even when its JSON looks the same as the text sent.
        const std::string sent = bodyText(body, field.member);
        if (cloud && cloud->is_string() && cloud->get_ref<const std::string &>() == sent)
            return std::nullopt;
        return head + shownCloud(cloud) + " → " + shownText(sent);
    }
    case Comparison::Boolean: {
        const std::string sent = bodyText(body, field.member);
        const std::optional<bool> word = booleanWord(sent);
        // A word that is neither yes nor no counts as false, the same choice applyBody makes; the
        // two have to agree, or a repeated row would show a change that is not there. If the cloud
        // has true and the row sends "maybe", the change runs from True to False and ends with the
        // remark that "maybe" is not TRUE or FALSE.
        const bool becomes = word.value_or(false);
        const std::optional<bool> was = cloudBoolean(cloud);
        if (was && *was == becomes)
            return std::nullopt;
        std::string change = head + (was ? booleanText(*was) : shownCloud(cloud)) + " → " + booleanText(becomes);
        if (!word)
            change += " (\"" + clipped(sent) + "\" is not TRUE or FALSE)";
        return change;
    }
    case Comparison::List: {
        const auto found = body.find(field.member);
        // A missing member compares as JSON null, which is a set of one item, "null". It therefore
        // differs from an empty list, whose set has no items.
        const OrderedJson sent = found == body.end() ? OrderedJson() : *found;
        if (cloud && asSet(*cloud) == asSet(sent))
            return std::nullopt;
        return head + shownCloud(cloud) + " → " + clipped(compact(sent));
    }
    }
    return std::nullopt;
}

// The user as the cloud keeps it after the row's create or update.
void applyBody(const OrderedJson &body, CloudUser &user) {
    // Members that are not named here, passwords among them, are passed over, and fields the body
    // does not mention keep their value. previewBatch relies on this to judge a later row of the
    // same user against the result of the earlier one.
    for (const auto &member : body.items()) {
        const std::string &key = member.key();
        if (key == "enabled" || key == "isIdpUser") {
            // Stored as a real JSON boolean whatever form the row used, so that cloudBoolean can
            // read it back when a later row is compared.
            const bool value = booleanWord(bodyText(body, key.c_str())).value_or(false);
            (key == "enabled" ? user.enabled : user.isIdpUser) = Json(value);
        } else if (key == "roles" || key == "deviceGroups") {
            (key == "roles" ? user.roles : user.deviceGroups) = toPlainJson(member.value());
        } else if (key == "firstName" || key == "lastName" || key == "email" || key == "idpUsername") {
            // The condition above lets just four names through, so the last branch can only mean
            // idpUsername. A new name added to the condition needs its own branch here, or it
            // would overwrite idpUsername.
            std::optional<Json> CloudUser::*field = key == "firstName"  ? &CloudUser::firstName
                                                    : key == "lastName" ? &CloudUser::lastName
                                                    : key == "email"    ? &CloudUser::email
                                                                        : &CloudUser::idpUsername;
            user.*field = toPlainJson(member.value());
        }
    }
}

// No parts give an empty text, which previewTable turns into an empty Changes cell.
std::string joined(const std::vector<std::string> &parts) {
    std::string text;
    for (const std::string &part : parts) {
        if (!text.empty())
            text += "; ";
        text += part;
    }
    return text;
}

// Name parts that are absent, empty or not text are left out. Each part is clipped on its own, so
// the two together with their space take at most 247 bytes.
std::string cloudName(const CloudUser &user) {
    std::vector<std::string> names;
    for (const auto *part : {&user.firstName, &user.lastName})
        if (*part && (*part)->is_string() && !(*part)->get_ref<const std::string &>().empty())
            names.push_back(clipped((*part)->get<std::string>()));
    if (names.empty())
        return "(no name shown)";
    return names.size() == 1 ? names[0] : names[0] + " " + names[1];
}

// A user without a login time and one whose time lastLoginText turns into an empty text both read
// "none".
std::string lastLogin(const CloudUser &user) {
    const std::string text = user.lastLoginAt ? lastLoginText(*user.lastLoginAt) : std::string();
    return text.empty() ? "none" : text;
}

std::string deleteDescription(const CloudUser &user) {
    return cloudName(user) + "; roles: " + (user.roles ? clipped(compact(*user.roles)) : "(not shown)") +
           "; last login: " + lastLogin(user);
}

// Builds the Undo sheet's cells and collects what they cannot restore.
class UndoCells {
public:
    // The preview is held by reference and written to. The undoRow has to be the index the
    // finished row will have among the undo rows, so callers pass undoRows.size() before they
    // append the row.
    UndoCells(BatchPreview &preview, std::string who, std::size_t undoRow)
        : m_preview(preview), m_who(std::move(who)), m_undoRow(undoRow) {}

    // The two vectors run in parallel: the second tells which Undo row a note belongs to.
    // undoOfSucceeded uses it to keep just the notes of the rows it takes, so nothing else may be
    // appended to one of them alone.
    void note(const std::string &what) {
        m_preview.undoNotes.push_back(m_who + what);
        m_preview.undoNoteRows.push_back(m_undoRow);
    }

    // Gives the cell for a text column. An absent or an empty value leaves the cell blank with a
    // note that says why, since neither can be put back; a value that is not a string is kept as
    // its JSON text.
    CellValue text(const std::optional<Json> &value, const char *column) {
        if (!value) {
            note(std::string("the search showed no ") + column + "; fill it in");
            return {};
        }
        if (!value->is_string())
            return CellValue::fromText(compact(*value));
        if (value->get_ref<const std::string &>().empty()) {
            note(std::string("the empty ") + column + " cannot be restored (an empty cell is sent as \"nan\")");
            return {};
        }
        return CellValue::fromText(value->get<std::string>());
    }

    CellValue boolean(const std::optional<Json> &value, const char *column) {
        const std::optional<bool> known = cloudBoolean(value);
        // An unknown value is left blank rather than taken as false, so the Undo sheet does not
        // set something the search never showed.
        if (!known) {
            note(std::string("the search showed no ") + column + " as TRUE or FALSE; fill it in");
            return {};
        }
        return CellValue::fromBoolean(*known);
    }

    CellValue list(const std::optional<Json> &value, const char *column) {
        if (!value) {
            note(std::string("the search showed no ") + column + "; fill it in as JSON");
            return {};
        }
        std::string json = compact(*value);
        // A list cut to fit would no longer be valid JSON, so the cell stays blank instead. The
        // size is in bytes, which are never fewer than the characters, so a list with many
        // non-ASCII letters may be left out a little before the limit is reached.
        if (json.size() > maxCellCharacters) {
            note(std::string("the ") + column + " are too long for one cell and cannot be restored");
            return {};
        }
        return CellValue::fromText(std::move(json));
    }

    // The user name goes out as both user name and e-mail address, so another address is lost.
    CellValue email(const CloudUser &user) {
        // The comparison is exact, so a mere difference in letter case is noted too. An absent
        // address leads to no note, because there is no known value to lose.
        if (user.email && user.email->is_string() && user.email->get_ref<const std::string &>() != user.userName)
            note("the e-mail address " + clipped(user.email->get<std::string>()) +
                 " differs from the user name and cannot be restored (the user name is sent as both)");
        return CellValue::fromText(user.userName);
    }

private:
    BatchPreview &m_preview;
    std::string m_who;
    std::size_t m_undoRow;
};

// Builds the row that creates a deleted user again. The cells are matched to columns by position
// alone, under the columnNames(undoKind) that previewBatch gives the Undo sheet, so their order
// has to follow the columns of that kind.
SheetTable::Row createUserUndoRow(const CloudUser &user, UndoCells &cells) {
    const std::optional<bool> idp = cloudBoolean(user.isIdpUser);
    // An unknown flag counts as not an IdP user here, which gives the row a temporary password and
    // the placeholder. The IsIdpUser cell itself stays blank and gets a note from cells.boolean.
    const bool isIdp = idp.value_or(false);
    SheetTable::Row row;
    row.push_back(cells.email(user));
    row.push_back(cells.text(user.firstName, "FirstName"));
    row.push_back(cells.text(user.lastName, "LastName"));
    row.push_back(cells.list(user.roles, "Roles"));
    row.push_back(cells.list(user.deviceGroups, "DeviceGroups"));
    row.push_back(cells.boolean(user.enabled, "Enabled"));
    row.push_back(CellValue::fromBoolean(!isIdp));
    row.push_back(cells.boolean(user.isIdpUser, "IsIdpUser"));
    // An empty name stays an empty cell, as the template asks for users who are not IdP users.
    if (user.idpUsername && user.idpUsername->is_string())
        row.push_back(user.idpUsername->get_ref<const std::string &>().empty()
                          ? CellValue()
                          : CellValue::fromText(user.idpUsername->get<std::string>()));
    else if (user.idpUsername)
        row.push_back(CellValue::fromText(compact(*user.idpUsername)));
    else {
        // For a user who is not an IdP user the blank cell is expected, so a note would mislead.
        // previewBatch counts those users in undoBlankIdpNames instead.
        if (isIdp)
            cells.note("the search showed no IdpUsername; fill it in");
        row.push_back(CellValue());
    }
    // An IdP user gets no password. For the others the old one is unknown, so the cell holds a
    // placeholder that the Read me sheet asks to replace.
    row.push_back(isIdp ? CellValue() : CellValue::fromText(kPasswordPlaceholder));
    return row;
}

// Builds the row that puts an updated user back. It is shorter than the row for a deleted user,
// without roles, device groups and IdpUsername, and its seven cells again have to follow the
// column order of the undo kind.
SheetTable::Row updateUserUndoRow(const CloudUser &user, UndoCells &cells) {
    const bool isIdp = cloudBoolean(user.isIdpUser).value_or(false);
    SheetTable::Row row;
    row.push_back(cells.email(user));
    row.push_back(cells.text(user.firstName, "FirstName"));
    row.push_back(cells.text(user.lastName, "LastName"));
    row.push_back(cells.boolean(user.enabled, "Enabled"));
    row.push_back(CellValue::fromBoolean(!isIdp));
    row.push_back(cells.boolean(user.isIdpUser, "IsIdpUser"));
    row.push_back(isIdp ? CellValue() : CellValue::fromText(kPasswordPlaceholder));
    return row;
}

// One user as the rows so far have left it.
struct UserState {
    // Points into the CloudUsers given to previewBatch and is null when the search did not list
    // the user. It keeps the values from before the batch, which the undo of an update needs.
    const CloudUser *original = nullptr;
    // Starts as a copy of the original and takes on the effect of each row through applyBody; rows
    // are compared with this one.
    CloudUser current;
    // Kept apart from the original pointer because rows change it: a create makes a user present
    // who has no original, and a delete takes away one who has.
    bool present = false;
    // Set by update rows alone. It decides which users get a row on the Undo sheet once all rows
    // have been judged.
    bool visiblyChanged = false;
    std::size_t firstSheetRow = 0;
};

// The member's value, moved out of an element given as an rvalue; nullopt when absent or null.
template <class AnyUser> std::optional<Json> member(AnyUser &&user, const char *name) {
    // A null member counts as absent, so the rest of the code has to deal with one kind of missing
    // value only.
    const auto found = user.find(name);
    if (found == user.end() || found->is_null())
        return std::nullopt;
    // For an rvalue the type of AnyUser && is an rvalue reference and the value is moved out; for
    // a const element it is copied. The move leaves the member in place with a null value, so the
    // element can still be searched for its other members.
    if constexpr (std::is_rvalue_reference_v<AnyUser &&>)
        return std::move(*found);
    else
        return *found;
}

} // namespace

// The one way in for add and addAll, whether the element may be moved from or not. It picks out
// the members the preview needs and hands the entry to index.
template <class AnyUser> void CloudUsers::take(AnyUser &&user) {
    const auto name = user.is_object() ? user.find("username") : user.end();
    // An entry that is not an object, or whose user name is missing, empty or not a string, cannot
    // be matched with a row. It is counted rather than dropped silently, and the Read me sheet
    // reports the count.
    if (!user.is_object() || name == user.end() || !name->is_string() ||
        name->template get_ref<const std::string &>().empty()) {
        ++m_unusable;
        return;
    }
    CloudUser entry;
    // The check above guarantees a string, so the optional is not empty here. Forwarding the same
    // element again and again is sound because each call moves out one member, and no two calls
    // name the same one.
    entry.userName = member(std::forward<AnyUser>(user), "username")->template get<std::string>();
    entry.firstName = member(std::forward<AnyUser>(user), "firstName");
    entry.lastName = member(std::forward<AnyUser>(user), "lastName");
    entry.email = member(std::forward<AnyUser>(user), "email");
    entry.roles = member(std::forward<AnyUser>(user), "roles");
    entry.deviceGroups = member(std::forward<AnyUser>(user), "deviceGroups");
    entry.enabled = member(std::forward<AnyUser>(user), "enabled");
    entry.isIdpUser = member(std::forward<AnyUser>(user), "isIdpUser");
    entry.idpUsername = member(std::forward<AnyUser>(user), "idpUsername");
    entry.lastLoginAt = member(std::forward<AnyUser>(user), "lastLoginAt");
    index(std::move(entry));
}

// These are the ten names that CloudUsers::take reads, so the two lists have to change together.
// The reference stays valid because the vector is static.
const std::vector<std::string> &cloudUserMembers() {
    static const std::vector<std::string> members = {"username",    "firstName",    "lastName", "email",
                                                     "roles",       "deviceGroups", "enabled",  "isIdpUser",
                                                     "idpUsername", "lastLoginAt"};
    return members;
}

// Stores the entry and links it to earlier ones that differ at most in letter case. If "Ann",
// "ann" and "Ann" arrive in this order, the fold "ann" maps to 0, the links run 0 to 1 to 2, and
// "Ann" is noted as listed again.
void CloudUsers::index(CloudUser entry) {
    const std::size_t at = m_users.size();
    const auto [first, inserted] = m_firstByFold.try_emplace(asciiFold(entry.userName), at);
    // Runs in parallel with m_users, one link for each user; kNone marks the end of a chain. The
    // new entry becomes the last of its chain, so its link starts as the end.
    m_nextSameFold.push_back(kNone);
    if (!inserted) {
        std::size_t last = first->second;
        bool again = m_users[last].userName == entry.userName;
        // Goes to the end of the chain, because appending there keeps the order of the listing,
        // which lets find return the first entry. On the way it checks every link for the exact
        // name.
        while (m_nextSameFold[last] != kNone) {
            last = m_nextSameFold[last];
            again = again || m_users[last].userName == entry.userName;
        }
        m_nextSameFold[last] = at;
        // One entry for each repetition: a name listed three times is added here twice.
        // previewBatch counts on this.
        if (again)
            m_listedAgain.push_back(entry.userName);
    }
    // Last, since the entry's name is still needed above and is gone after the move. The position
    // taken in `at` is the one the entry gets here.
    m_users.push_back(std::move(entry));
}

void CloudUsers::add(const nlohmann::json &user) {
    take(user);
}

// Takes the members out of the element instead of copying them, so the caller's value is not
// usable as a user afterwards.
void CloudUsers::add(nlohmann::json &&user) {
    take(std::move(user));
}

void CloudUsers::addAll(nlohmann::json &&users) {
    // Anything but an array adds nothing and does not count as unusable either.
    if (!users.is_array())
        return;
    for (nlohmann::json &user : users)
        take(std::move(user));
}

void CloudUsers::addAll(const nlohmann::json &users) {
    if (!users.is_array())
        return;
    for (const nlohmann::json &user : users)
        add(user);
}

// Matches the exact name, letter case included, and gives the first such entry in the order of the
// listing. The pointer refers into m_users, so it is good only until another user is added.
const CloudUser *CloudUsers::find(const std::string &userName) const {
    const auto first = m_firstByFold.find(asciiFold(userName));
    if (first == m_firstByFold.end())
        return nullptr;
    for (std::size_t i = first->second; i != kNone; i = m_nextSameFold[i])
        if (m_users[i].userName == userName)
            return &m_users[i];
    return nullptr;
}

// Finds the first entry that equals the name except for its letter case, and passes over exact
// matches. It serves a hint in the notes; a row is never judged against the user found here.
const CloudUser *CloudUsers::findOtherCase(const std::string &userName) const {
    const auto first = m_firstByFold.find(asciiFold(userName));
    if (first == m_firstByFold.end())
        return nullptr;
    for (std::size_t i = first->second; i != kNone; i = m_nextSameFold[i])
        if (m_users[i].userName != userName)
            return &m_users[i];
    return nullptr;
}

// Pairs each changed column with the same wording the preview uses, because both go through
// fieldChange. Fields that would stay as the search shows them are left out, so an empty result
// means no visible change.
std::vector<std::pair<std::string, std::string>> updateChanges(const nlohmann::ordered_json &body,
                                                               const CloudUser &user) {
    std::vector<std::pair<std::string, std::string>> changes;
    for (const ComparedField &field : updateUsersBatch().compared)
        if (auto change = fieldChange(field, body, user))
            changes.emplace_back(field.column, std::move(*change));
    return changes;
}

// A value the search did not show never counts as the same, not even as an empty list.
bool sameSet(const std::optional<nlohmann::json> &cloud, const nlohmann::ordered_json &sent) {
    return cloud && asSet(*cloud) == asSet(sent);
}

std::optional<bool> shownBoolean(const std::optional<nlohmann::json> &value) {
    return cloudBoolean(value);
}

// These texts are the cells of the Action column and also the values that writePreviewWorkbook
// marks. Both sides take them from here, so a change of wording cannot separate them.
const char *actionText(PreviewAction action) {
    switch (action) {
    case PreviewAction::Create:
        return "create";
    case PreviewAction::ExistsAlready:
        return "exists already";
    case PreviewAction::Update:
        return "update";
    case PreviewAction::NoVisibleChange:
        return "no visible change";
    case PreviewAction::NotFound:
        return "not found";
    case PreviewAction::Delete:
        return "delete";
    }
    return "";
}

// Plays the batch through in sheet order without sending anything. Each user has a state that
// starts from the search's values and takes on the effect of every row, so a later row of the same
// user is judged by what the earlier ones would leave. Rows and their undo information are
// collected together. A sheet with faults ends in an OperationError before any row is judged.
BatchPreview previewBatch(const BatchParameters &parameters, const SheetTable &sheet, const CloudUsers &cloud) {
    const std::vector<SheetFault> faults = checkSheet(parameters, sheet);
    if (!faults.empty())
        throw OperationError("Nothing can be previewed: the sheet " + parameters.inputSheet + " has " +
                             text::plural(faults.size(), "fault", "faults") + faultList(faults));

    BatchPreview preview;
    // A pointer, not a copy: the parameters have to outlive the preview, because readMeTable still
    // reads the titles and texts through it.
    preview.kind = &parameters;
    preview.method = parameters.method;
    preview.inputSheet = parameters.inputSheet;
    preview.cloudUsers = cloud.size();
    preview.unusableCloudUsers = cloud.unusable();
    std::unordered_map<std::string_view, std::size_t> listedAt;
    for (const std::string &name : cloud.listedAgain()) {
        // The names come once for each repetition, so the first sight of a name already means two
        // listings. A user listed three times is seen twice here: the count starts at 2 and goes
        // to 3.
        const auto [known, first] = listedAt.try_emplace(name, preview.listedTwice.size());
        if (first)
            preview.listedTwice.emplace_back(name, 2);
        else
            ++preview.listedTwice[known->second].second;
    }
    preview.rows.reserve(sheet.rowCount());

    std::vector<UserState> states;
    // For each sheet row, the index of its user in states. The Patch step after the loop needs it
    // to lead every row back to its user's undo row.
    std::vector<std::size_t> stateOfRow;
    stateOfRow.reserve(sheet.rowCount());
    // Every row starts without an undo row; only rows that can be undone get an index below.
    preview.undoRowOf.assign(sheet.rowCount(), kNoUndoRow);
    // Keyed by the exact name, as the cloud's users are matched. The map below it is keyed by the
    // folded name and serves only for notes about letter case.
    std::unordered_map<std::string, std::size_t> stateByName;
    std::unordered_map<std::string, std::size_t> firstRowByFold;
    std::vector<SheetTable::Row> undoRows;

    for (std::size_t row = 0; row < sheet.rowCount(); ++row) {
        const BatchRow read = readBatchRow(parameters, RowCells(sheet, row));
        PreviewRow out;
        out.sheetRow = sheet.sheetRow(row);
        out.user = read.userName;
        std::vector<std::string> notes;

        // states.size() is the index the new state gets if the name is new, so the push_back in
        // the branch below has to follow for every insertion.
        const auto [found, inserted] = stateByName.try_emplace(read.userName, states.size());
        if (inserted) {
            UserState state;
            state.original = cloud.find(read.userName);
            state.present = state.original != nullptr;
            if (state.original)
                state.current = *state.original;
            else
                state.current.userName = read.userName;
            state.firstSheetRow = out.sheetRow;
            states.push_back(std::move(state));
            // The hint is given only when the exact name is missing from the cloud, where a wrong
            // letter case is a likely cause of a surprising result.
            if (!states.back().original)
                if (const CloudUser *other = cloud.findOtherCase(read.userName))
                    notes.push_back("the cloud has \"" + clipped(other->userName) +
                                    "\", which differs in letter case only");
            // Reached once for each exact name. With "Ann" in sheet row 2 and "ann" in rows 3 and
            // 4, row 3 is told that row 2 has the name in other letter case, while row 4 counts as
            // the same user as row 3.
            const auto [earlier, first] = firstRowByFold.try_emplace(asciiFold(read.userName), out.sheetRow);
            if (!first)
                notes.push_back("sheet row " + std::to_string(earlier->second) +
                                " names this user in other letter case");
        } else {
            out.repeatsSheetRow = states[found->second].firstSheetRow;
            notes.push_back("same user as sheet row " + std::to_string(out.repeatsSheetRow));
        }
        // Taken only now, because the push_back above may move the states and leave an earlier
        // reference dangling.
        UserState &state = states[found->second];
        stateOfRow.push_back(found->second);
        const std::string who = "Sheet row " + std::to_string(out.sheetRow) + " (" + clipped(out.user) + "): ";

        switch (parameters.method) {
        case BatchMethod::Post: {
            const OrderedJson &body = *read.body;
            // An existing user stays as it is: the differences are listed for information and the
            // state is not touched. Of two create rows for one new user, the first reads "create"
            // and the second lands here, compared with what the first one sent.
            if (state.present) {
                out.action = PreviewAction::ExistsAlready;
                std::vector<std::string> differences;
                for (const ComparedField &field : parameters.compared)
                    if (auto change = fieldChange(field, body, state.current))
                        differences.push_back(std::move(*change));
                if (!differences.empty())
                    notes.push_back("the cloud's account differs: " + joined(differences));
                break;
            }
            out.action = PreviewAction::Create;
            for (const auto &[column, list] :
                 {std::pair{"Roles", "roles"}, std::pair{"DeviceGroups", "deviceGroups"}}) {
                const auto value = body.find(list);
                // Only a remark: the row still counts as a create.
                if (value != body.end() && !value->is_array())
                    notes.push_back(std::string(column) + " is not a JSON list");
            }
            // Later rows of the same user are compared with these values, so they have to be in
            // place before the loop goes on.
            applyBody(body, state.current);
            state.present = true;
            // The size before the push_back is the index of the row added next, so these two lines
            // must keep their order.
            preview.undoRowOf[row] = undoRows.size();
            // A create is undone by a delete, which needs nothing but the user name.
            undoRows.push_back({CellValue::fromText(read.userName)});
            break;
        }
        case BatchMethod::Patch: {
            // Without a user there is nothing to compare or restore, so the row keeps kNoUndoRow.
            // Should the cloud accept the row after all, undoOfSucceeded writes a note for it.
            if (!state.present) {
                out.action = PreviewAction::NotFound;
                break;
            }
            const OrderedJson &body = *read.body;
            for (const ComparedField &field : parameters.compared)
                if (auto change = fieldChange(field, body, state.current)) {
                    notes.push_back(std::move(*change));
                    ++out.changedFields;
                }
            // A password is not among the things the search shows, so a row that sets nothing but
            // a new password reads "no visible change" with the note "password set".
            out.action = out.changedFields > 0 ? PreviewAction::Update : PreviewAction::NoVisibleChange;
            if (body.contains("password"))
                notes.push_back("password set");
            if (out.changedFields > 0) {
                applyBody(body, state.current);
                // Remembered for the step after the loop. The undo row is not built here because
                // one user may be changed by several rows and needs only one.
                state.visiblyChanged = true;
            }
            break;
        }
        case BatchMethod::Delete: {
            if (!state.present) {
                out.action = PreviewAction::NotFound;
                break;
            }
            out.action = PreviewAction::Delete;
            notes.push_back(deleteDescription(state.current));
            preview.undoRowOf[row] = undoRows.size();
            // Gets the index of the row appended next, the same one just stored in undoRowOf, so
            // that notes and rows stay linked.
            UndoCells cells(preview, who, undoRows.size());
            undoRows.push_back(createUserUndoRow(state.current, cells));
            // Counts users whose IdpUsername cell ends up blank without a note of its own: the
            // name shown is empty, or none is shown and the user is not known to be an IdP user.
            // An IdP user without a shown name gets a note from createUserUndoRow instead.
            if (const std::optional<Json> &idpName = state.current.idpUsername;
                idpName ? idpName->is_string() && idpName->get_ref<const std::string &>().empty()
                        : !cloudBoolean(state.current.isIdpUser).value_or(false))
                ++preview.undoBlankIdpNames;
            // A second delete row for this user then reads "not found", and the user gets only one
            // undo row.
            state.present = false;
            break;
        }
        }

        out.changes = joined(notes);
        PreviewCounts &counts = preview.counts;
        switch (out.action) {
        case PreviewAction::Create:
            ++counts.create;
            break;
        case PreviewAction::ExistsAlready:
            ++counts.existsAlready;
            break;
        case PreviewAction::Update:
            ++counts.update;
            counts.changedFields += out.changedFields;
            break;
        case PreviewAction::NoVisibleChange:
            ++counts.noVisibleChange;
            break;
        case PreviewAction::NotFound:
            ++counts.notFound;
            break;
        case PreviewAction::Delete:
            ++counts.remove;
            break;
        }
        // Adds one for a row whose user appeared before, next to the count of its action. Repeated
        // rows are thus counted twice over, and this number must not be added to the others.
        counts.repeated += out.repeatsSheetRow != 0;
        preview.rows.push_back(std::move(out));
    }

    if (parameters.method == BatchMethod::Patch) {
        // One row per user changed, with the values the search showed before the first of its rows.
        std::vector<std::size_t> undoRowOfState(states.size(), kNoUndoRow);
        // Runs after all rows because it needs to know who was changed at all. If two rows change
        // one user, a single undo row with the original values is made, and both rows point to it.
        for (std::size_t i = 0; i < states.size(); ++i) {
            const UserState &state = states[i];
            // Anyone who passes has an original: a Patch batch adds no users, so a user that could
            // be changed was in the search. That makes the dereferences below valid.
            if (!state.visiblyChanged)
                continue;
            undoRowOfState[i] = undoRows.size();
            UndoCells cells(preview,
                            "Sheet row " + std::to_string(state.firstSheetRow) + " (" +
                                clipped(state.original->userName) + "): ",
                            undoRows.size());
            undoRows.push_back(updateUserUndoRow(*state.original, cells));
        }
        // Every row of such a user changes what the row restores: any one of them that succeeds asks for it.
        for (std::size_t row = 0; row < stateOfRow.size(); ++row)
            preview.undoRowOf[row] = undoRowOfState[stateOfRow[row]];
    }
    // The undo is an input sheet of the kind it is fed to.
    const BatchKind &undoKind = parameters.undoKind();
    // The rows carry no column names of their own, so the cells built by the undo functions must
    // match these columns in number and order.
    preview.undo = SheetTable(columnNames(undoKind), std::move(undoRows), undoKind.inputSheet);
    return preview;
}

// Words the counts that the batch's method can produce, so an update never mentions creates. The
// Read me sheet quotes this text in its first line.
std::string previewCountsText(const BatchPreview &preview) {
    const PreviewCounts &c = preview.counts;
    std::string text;
    switch (preview.method) {
    case BatchMethod::Post:
        text =
            std::to_string(c.create) + " to create, " + text::plural(c.existsAlready, "exists", "exist") + " already";
        break;
    case BatchMethod::Patch:
        text = std::to_string(c.update) + " to update (" + text::plural(c.changedFields, "field", "fields") + "), " +
               std::to_string(c.noVisibleChange) + " with no visible change, " + std::to_string(c.notFound) +
               " not found";
        break;
    case BatchMethod::Delete:
        text = std::to_string(c.remove) + " to delete, " + std::to_string(c.notFound) + " not found";
        break;
    }
    // Added as a remark of its own, since repeated rows are already part of the counts before it.
    if (c.repeated > 0)
        text += ", " + text::plural(c.repeated, "repeats", "repeat") + " an earlier row's user";
    return text;
}

std::string previewFileName(const BatchParameters &parameters) {
    return parameters.previewFile;
}

SheetTable previewTable(const BatchPreview &preview) {
    std::vector<SheetTable::Row> rows;
    rows.reserve(preview.rows.size());
    for (const PreviewRow &row : preview.rows) {
        std::string action = actionText(row.action);
        // The suffix has to be the same as the one writePreviewWorkbook builds, or repeated rows
        // would lose their mark.
        if (row.repeatsSheetRow != 0)
            action += " (repeated)";
        rows.push_back({CellValue::fromNumber(static_cast<double>(row.sheetRow)), CellValue::fromText(row.user),
                        CellValue::fromText(std::move(action)),
                        row.changes.empty() ? CellValue() : CellValue::fromText(row.changes)});
    }
    return SheetTable({"Sheet Row", "User", "Action", "Changes"}, std::move(rows), "Preview");
}

namespace {

// Every text of the table that a cell cannot hold whole, as a Read me line of its sheet: "Row 5, column "User": ...".
void noteCutTexts(const SheetTable &table, const char *sheet,
                  std::vector<std::pair<const char *, std::string>> &notes) {
    const std::vector<std::string> &columns = table.columnNames();
    for (std::size_t row = 0; row < table.rowCount(); ++row) {
        const SheetTable::Row &cells = table.rows()[row];
        // Only text cells can be too long; numbers, booleans and blank cells are passed over. The
        // column index also picks the name, so a row may not have more cells than the table has
        // columns.
        for (std::size_t column = 0; column < cells.size(); ++column)
            if (cells[column].kind() == CellValue::Kind::Text && !fitsInCell(cells[column].text()))
                notes.emplace_back(sheet, "Row " + std::to_string(row + 2) + ", column \"" + columns[column] +
                                              "\": the text is longer than a cell's " +
                                              text::groupedNumber(maxCellCharacters) + " characters and is cut there");
    }
}

SheetTable readMeTable(const BatchPreview &preview, const std::vector<std::pair<const char *, std::string>> &cutTexts) {
    std::vector<SheetTable::Row> rows;
    // Appends one line under the name of the sheet it concerns. It writes to rows by reference, so
    // it must not be used once rows has been moved into the table at the end.
    const auto line = [&rows](const char *sheet, const std::string &note) {
        rows.push_back({CellValue::fromText(sheet), CellValue::fromText(note)});
    };
    const BatchKind &kind = *preview.kind;
    const std::string &operation = kind.title;
    const char *undo = kUndoIfAllSucceed;
    line("Preview", "What " + operation + " would do with each row of the sheet " + preview.inputSheet +
                        ", judged against the " + text::plural(preview.cloudUsers, "user", "users") +
                        " the cloud's user search showed. Nothing has been sent. " + previewCountsText(preview) + ".");
    if (preview.unusableCloudUsers > 0)
        line("Preview", text::plural(preview.unusableCloudUsers, "entry", "entries") +
                            " of the user search had no user name and could not be compared.");
    for (const auto &[name, times] : preview.listedTwice)
        line("Preview", "The user search listed " + clipped(name) + " " + std::to_string(times) +
                            " times (the pages shifted while they were read, or the cloud repeats it); the preview "
                            "compared the first of them.");
    line("Preview", "A change reads \"field: the cloud's value → the value the row sends\". User names match exactly, "
                    "letter case included; a note says when the cloud or an earlier row has the name in other letter "
                    "case. Booleans compare as TRUE or FALSE, lists of roles and device groups as sets (order and "
                    "repeats ignored). A row is judged after the rows above it.");
    line(undo, std::string("Puts back the values the user search showed at the time of this preview, and is right only "
                           "if every row succeeds and nobody changes these users before the batch runs. A batch "
                           "started from the preview (Run Now in the window, or tessaron with --undo) reads the "
                           "users again just before it sends and writes a sheet \"") +
                   kUndoSheet + "\" into its log workbook that undoes only the rows that succeeded: use that one.");
    const BatchKind &undoKind = kind.undoKind();
    line(undo, kind.undoEffect + ": rename the sheet to " + undoKind.inputSheet + " (or copy it into a workbook as " +
                   undoKind.inputSheet + ") and run " + undoKind.title + " with it." + kind.undoCaveat);
    // The undo of a create is a delete and carries no passwords, so this line is for updates and
    // deletes.
    if (preview.method != BatchMethod::Post)
        line(undo, std::string("Passwords cannot be restored: the cloud never shows them. Every row of a user who "
                               "is not an IdP user has TempPassword TRUE and the Password \"") +
                       kPasswordPlaceholder +
                       "\": replace it with a real password in every such row before running the sheet; each "
                       "such user then has to choose a new password at the next sign-in.");
    if (preview.method == BatchMethod::Delete)
        line(undo, "Also lost with a deleted user: the last login, whether the account was locked, and the "
                   "account itself: a user created again is a new account.");
    // One line with the total stands in for a note per user, as a blank name is usual for users
    // who are not IdP users.
    if (preview.undoBlankIdpNames > 0)
        line(undo, "The search showed an empty IdpUsername (or none) for " +
                       text::plural(preview.undoBlankIdpNames, "user", "users") +
                       " of the sheet. A cell cannot hold an empty text: Create Users sends the empty cell as "
                       "\"nan\", so they come back with the IdpUsername \"nan\".");
    if (preview.method == BatchMethod::Patch)
        line(undo, "TempPassword is never shown by the cloud: the sheet sets it as above, not as it was.");
    // At most 100 notes are listed; of 130 notes the rest appear as "and 30 more such notes". The
    // preview itself keeps all of them for undoOfSucceeded.
    const std::size_t listed = std::min(preview.undoNotes.size(), kListedUndoNotes);
    for (std::size_t i = 0; i < listed; ++i)
        line(undo, preview.undoNotes[i]);
    if (preview.undoNotes.size() > listed)
        line(undo, "and " + std::to_string(preview.undoNotes.size() - listed) + " more such notes");
    // Every one: a value cut on the way back would be restored cut.
    for (const auto &[sheet, cut] : cutTexts)
        line(sheet, cut);
    return SheetTable({"Sheet", "Note"}, std::move(rows), "Read me");
}

// The texts of the Preview and Undo sheets that are cut. The Read me's own lines quote values shortened.
std::vector<std::pair<const char *, std::string>> cutTexts(const BatchPreview &preview, const SheetTable &table) {
    std::vector<std::pair<const char *, std::string>> cut;
    noteCutTexts(table, "Preview", cut);
    noteCutTexts(preview.undo, kUndoIfAllSucceed, cut);
    return cut;
}

} // namespace

// Builds the Preview table just to find the texts that would be cut, so the result is the same
// Read me that writePreviewWorkbook puts in the file.
SheetTable previewReadMe(const BatchPreview &preview) {
    return readMeTable(preview, cutTexts(preview, previewTable(preview)));
}

void writePreviewWorkbook(const BatchPreview &preview, const std::string &path) {
    const SheetTable table = previewTable(preview);
    const SheetTable readMe = readMeTable(preview, cutTexts(preview, table));
    WriteOptions options = logWorkbookOptions();
    // Starts from the look of the log workbook and moves the marking to the Action column, where
    // it picks out rows that would find their user in an unexpected state.
    options.markedColumn = "Action";
    options.markedValues = {actionText(PreviewAction::ExistsAlready), actionText(PreviewAction::NotFound)};
    // A repeated row is marked whatever its action, so each action text is added once more with
    // the suffix that previewTable appends.
    for (PreviewAction action : {PreviewAction::Create, PreviewAction::ExistsAlready, PreviewAction::Update,
                                 PreviewAction::NoVisibleChange, PreviewAction::NotFound, PreviewAction::Delete})
        options.markedValues.push_back(std::string(actionText(action)) + " (repeated)");
    // The sheets are passed as pointers, so the tables have to live until the call returns.
    writeSheets({{"Preview", &table}, {kUndoIfAllSucceed, &preview.undo}, {"Read me", &readMe}}, path, options);
}

// Builds the Undo sheet for what really happened: the preview's undo cut down to the rows that
// succeeded. Entry i of succeeded belongs to row i of the preview, and texts are added to notes
// without clearing it.
SheetTable undoOfSucceeded(const BatchPreview &preview, const std::vector<bool> &succeeded,
                           std::vector<std::string> &notes) {
    std::vector<SheetTable::Row> rows;
    // Marks undo rows rather than sheet rows, so a user changed by several successful rows is
    // restored once.
    std::vector<bool> taken(preview.undo.rowCount(), false);
    std::unordered_set<std::string> deleted; // Create Users: each user once
    // Rows beyond the end of succeeded count as not succeeded, as when a batch stopped early.
    for (std::size_t row = 0; row < succeeded.size() && row < preview.rows.size(); ++row) {
        if (!succeeded[row])
            continue;
        const PreviewRow &judged = preview.rows[row];
        const std::size_t undoRow = row < preview.undoRowOf.size() ? preview.undoRowOf[row] : kNoUndoRow;
        if (preview.method == BatchMethod::Post) {
            // Uses the row's name and not undoRowOf, because a row judged "exists already" has no
            // undo row but may still have created the user if the account vanished in between. The
            // set keeps a repeated name from being listed twice.
            if (deleted.insert(judged.user).second)
                rows.push_back({CellValue::fromText(judged.user)});
            continue;
        }
        if (undoRow != kNoUndoRow) {
            taken[undoRow] = true;
            continue;
        }
        // The search did not show the user, yet the cloud acted on it: made by someone else meanwhile.
        if (judged.action == PreviewAction::NotFound)
            notes.push_back("Sheet row " + std::to_string(judged.sheetRow) + " (" + clipped(judged.user) +
                            "): " + (preview.method == BatchMethod::Delete ? "deleted" : "updated") +
                            ", although the user search had not shown the user, so nothing is known to restore it "
                            "with; it is not on the sheet " +
                            kUndoSheet);
    }
    // Collected after the loop so that the rows keep the order of the preview's Undo sheet. If
    // three deletes were planned and the second failed, undo rows 0 and 2 are taken over
    // unchanged.
    if (preview.method != BatchMethod::Post)
        for (std::size_t undoRow = 0; undoRow < taken.size(); ++undoRow)
            if (taken[undoRow])
                rows.push_back(preview.undo.rows()[undoRow]);
    // Brings over the notes of the rows taken and leaves out those of rows that failed or were not
    // sent, whose users need no restoring. The bounds keep a note without a valid row from being
    // read.
    for (std::size_t i = 0; i < preview.undoNotes.size() && i < preview.undoNoteRows.size(); ++i)
        if (preview.undoNoteRows[i] < taken.size() && taken[preview.undoNoteRows[i]])
            notes.push_back(preview.undoNotes[i]);
    // Keeps the columns and the sheet name of the preview's undo, so the result is an input sheet
    // of the same kind.
    return SheetTable(preview.undo.columnNames(), std::move(rows), preview.undo.sheetName());
}
