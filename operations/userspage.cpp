// Users search pages and the last-login text.
#include "operations/userspage.h"
#include "platform/clock.h"

#include "operations/operationerror.h"
#include "text/calendar.h"
#include "text/json.h"
#include "workbook/xlsxwriter.h"

#include <algorithm>

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

namespace {

constexpr std::array<const char *, 9> kValueMembers = {"username",     "firstName", "lastName", "email",    "roles",
                                                       "deviceGroups", "enabled",   "locked",   "isIdpUser"};

std::optional<std::int64_t> wholeMilliseconds(const nlohmann::json &value) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        // 2^63 as a double; anything at or beyond it does not fit.
        if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        std::size_t i = 0;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative = text[i] == '-';
            ++i;
        }
        if (i == text.size())
            return std::nullopt;
        std::int64_t number = 0;
        for (; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            const int digit = text[i] - '0';
            if (number > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
                return std::nullopt;
            number = number * 10 + digit;
        }
        return negative ? -number : number;
    }
    return std::nullopt;
}

} // namespace

const std::vector<std::string> &userColumns() {
    static const std::vector<std::string> columns = {"User Name", "First Name",    "Last Name", "Email",
                                                     "Roles",     "Device Groups", "Enabled",   "Locked",
                                                     "IsIdpUser", "Last Login"};
    return columns;
}

std::string usersSearchTarget(const std::string &baseUri, std::uint64_t skip) {
    return baseUri + "api/v1/users/search?_skip=" + std::to_string(skip);
}

CellValue cellFromJson(const nlohmann::json &value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return CellValue();
    case nlohmann::json::value_t::string:
        return CellValue::fromText(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
        return CellValue::fromBoolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return CellValue::fromNumber(value.get<double>());
    case nlohmann::json::value_t::array: {
        // A list of objects keeps them as JSON values: its cell is the array's own compact JSON text.
        if (std::any_of(value.begin(), value.end(), [](const nlohmann::json &item) { return item.is_object(); }))
            return CellValue::fromText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        std::vector<CellValue> items;
        items.reserve(value.size());
        for (const nlohmann::json &item : value)
            items.push_back(cellFromJson(item));
        return CellValue::fromList(std::move(items));
    }
    default:
        return CellValue::fromText(value.dump());
    }
}

SheetTable::Row userRow(const nlohmann::json &user) {
    SheetTable::Row row;
    row.reserve(kValueMembers.size() + 1);
    const bool isObject = user.is_object();
    for (const char *member : kValueMembers) {
        const auto found = isObject ? user.find(member) : user.end();
        row.push_back(isObject && found != user.end() ? cellFromJson(*found) : CellValue::fromText(std::string()));
    }
    const auto lastLogin = isObject ? user.find("lastLoginAt") : user.end();
    row.push_back(CellValue::fromText(isObject && lastLogin != user.end() ? lastLoginText(*lastLogin) : std::string()));
    return row;
}

const std::vector<std::string> &exportMembers() {
    static const std::vector<std::string> members = [] {
        std::vector<std::string> names(kValueMembers.begin(), kValueMembers.end());
        names.emplace_back("lastLoginAt");
        return names;
    }();
    return members;
}

namespace {

// What nlohmann::json takes for what it holds, on a 64-bit standard library, with 16 bytes of allocator overhead on
// every block: a value is 16 bytes inside its array (counted three times, for the room a growing array keeps and
// the copy it makes as it grows) or inside a map node of its object; a string, an array and an object each have a
// block of their own, and so does a string too long to be held inside its std::string.
constexpr std::uint64_t kBlockBytes = 16;
constexpr std::uint64_t kValueBytes = sizeof(nlohmann::json);
constexpr std::uint64_t kElementBytes = 3 * kValueBytes;
constexpr std::uint64_t kMemberBytes = 32 + sizeof(std::string) + kValueBytes + kBlockBytes;
constexpr std::uint64_t kArrayBytes = sizeof(std::vector<nlohmann::json>) + kBlockBytes;
constexpr std::uint64_t kObjectBytes = sizeof(nlohmann::json::object_t) + kBlockBytes;

std::uint64_t heldTextBytes(std::size_t length) {
    return length > 15 ? length + 1 + kBlockBytes : 0;
}

std::uint64_t stringBytes(std::size_t length) {
    return sizeof(std::string) + kBlockBytes + heldTextBytes(length);
}

// Follows a page's events for what the loop needs before the next request (the top-level `truncated` and the
// number of elements of the top-level `users`) and counts what building the document takes; builds it when given
// one. Only `truncated`, `users` and the named members of each element of `users` are built; an element that is no
// object stands as null. A member named twice counts as its last value, as in the document.
class PageReader {
public:
    PageReader(const std::vector<std::string> &members, nlohmann::json *document)
        : m_members(members), m_document(document) {}

    bool null() { return scalar(Kind::Other, nullptr, 0); }
    bool boolean(bool value) {
        if (m_frames.size() == 1 && m_key == Key::Truncated)
            m_truncatedValue = value;
        return scalar(Kind::Boolean, value, 0);
    }
    bool number_integer(nlohmann::json::number_integer_t value) { return scalar(Kind::Other, value, 0); }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) { return scalar(Kind::Other, value, 0); }
    bool number_float(nlohmann::json::number_float_t value, const std::string &) {
        return scalar(Kind::Other, value, 0);
    }
    bool string(std::string &value) {
        const std::size_t length = value.size();
        return scalar(Kind::Other, std::move(value), stringBytes(length), length);
    }
    bool binary(nlohmann::json::binary_t &) { return scalar(Kind::Other, nullptr, 0); }
    bool start_object(std::size_t) {
        if (m_frames.empty())
            m_isObject = true;
        const Place place = begin(Kind::Other, true);
        m_frames.push_back({place, true, add(place, nlohmann::json::object(), kObjectBytes)});
        return true;
    }
    bool start_array(std::size_t) {
        const Place place = begin(Kind::Array, false);
        m_frames.push_back({place, false, add(place, nlohmann::json::array(), kArrayBytes)});
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(std::string &name) {
        const Place place = m_frames.back().place;
        if (place == Place::Root)
            m_key = name == "truncated" ? Key::Truncated : name == "users" ? Key::Users : Key::Other;
        else if (place == Place::User)
            m_key = std::find(m_members.begin(), m_members.end(), name) != m_members.end() ? Key::Member : Key::Other;
        if (place != Place::Skipped)
            m_name = std::move(name);
        return true;
    }
    template <class Exception> bool parse_error(std::size_t, const std::string &, const Exception &error) {
        throw error;
    }

    // The checks of parseUsersPage, and what pageUsers would find.
    void check(UsersPage &page) const {
        if (!m_isObject)
            throw OperationError("The users page is not a JSON object");
        if (!m_truncated)
            throw OperationError("The users page has no member \"truncated\"");
        if (*m_truncated != Kind::Boolean)
            throw OperationError("The member \"truncated\" of the users page is not a boolean");
        page.truncated = m_truncatedValue;
        if (!m_users)
            page.usersProblem = "The users page has no member \"users\"";
        else if (*m_users != Kind::Array)
            page.usersProblem = "The member \"users\" of the users page is not an array";
        else
            page.users = m_count;
        page.documentBytes = m_documentBytes;
        page.memberBytes = m_memberBytes;
        page.memberValues = m_memberValues;
        page.memberTextBytes = m_memberTextBytes;
    }

private:
    enum class Key { Other, Truncated, Users, Member };
    enum class Kind { Other, Boolean, Array };
    // Where a value stands: the page itself, its `truncated`, its `users`, one element of them (a user, or no
    // object: a stand-in), inside a named member of a user, or anywhere else (never built).
    enum class Place { Root, Truncated, Users, User, StandIn, Member, Skipped };
    struct Frame {
        Place place;
        bool isObject;
        nlohmann::json *built; // null when not built
    };

    template <class Value> bool scalar(Kind kind, Value &&value, std::uint64_t bytes, std::size_t textBytes = 0) {
        const Place place = begin(kind, false);
        add(place, nlohmann::json(std::forward<Value>(value)), bytes, textBytes);
        return true;
    }

    // A value begins: where it stands, and what the loop learns from it.
    Place begin(Kind kind, bool isObject) {
        if (m_frames.empty())
            return isObject ? Place::Root : Place::Skipped;
        const Frame &parent = m_frames.back();
        switch (parent.place) {
        case Place::Root:
            if (m_key == Key::Truncated) {
                m_truncated = kind;
                return kind == Kind::Boolean ? Place::Truncated : Place::Skipped;
            }
            if (m_key == Key::Users) {
                m_users = kind;
                m_count = 0;
                return kind == Kind::Array ? Place::Users : Place::Skipped;
            }
            return Place::Skipped;
        case Place::Users:
            ++m_count;
            return isObject ? Place::User : Place::StandIn;
        case Place::User:
            return m_key == Key::Member ? Place::Member : Place::Skipped;
        case Place::Member:
            return Place::Member;
        default:
            return Place::Skipped;
        }
    }

    // Counts what the value takes where it stands and, when building, puts it there; gives where it went.
    nlohmann::json *add(Place place, nlohmann::json value, std::uint64_t bytes, std::size_t textBytes = 0) {
        if (place == Place::Skipped)
            return nullptr;
        if (place == Place::StandIn) {
            value = nullptr;
            bytes = 0;
        }
        if (place == Place::Root) {
            bytes += kValueBytes;
        } else {
            bytes += m_frames.back().isObject ? kMemberBytes + heldTextBytes(m_name.size()) : kElementBytes;
        }
        m_documentBytes += bytes;
        if (place == Place::Member) {
            m_memberBytes += bytes;
            ++m_memberValues;
            m_memberTextBytes += textBytes;
        }
        if (!m_document)
            return nullptr;
        if (place == Place::Root) {
            *m_document = std::move(value);
            return m_document;
        }
        nlohmann::json &parent = *m_frames.back().built;
        if (parent.is_object()) {
            nlohmann::json &slot = parent[m_name];
            slot = std::move(value);
            return &slot;
        }
        parent.push_back(std::move(value));
        return &parent.back();
    }

    bool end() {
        m_frames.pop_back();
        return true;
    }

    const std::vector<std::string> &m_members;
    nlohmann::json *m_document;  // null: count only
    std::vector<Frame> m_frames; // containers open
    bool m_isObject = false;
    Key m_key = Key::Other; // of the member being read, at the top level or in a user
    std::string m_name;     // the name of the member being read, where it is built
    std::optional<Kind> m_truncated, m_users;
    bool m_truncatedValue = false;
    std::size_t m_count = 0;
    std::uint64_t m_documentBytes = 0, m_memberBytes = 0, m_memberValues = 0, m_memberTextBytes = 0;
};

} // namespace

UsersPage scanUsersPage(std::string body, const std::vector<std::string> &members) {
    UsersPage page;
    PageReader scan(members, nullptr);
    try {
        text::scanJson(body, scan);
    } catch (const std::exception &error) {
        throw OperationError(std::string("The users page is not JSON (") + error.what() + ")");
    }
    scan.check(page);
    page.members = &members;
    page.body = std::move(body);
    return page;
}

std::size_t scannedUsers(const UsersPage &page) {
    if (!page.usersProblem.empty())
        throw OperationError(page.usersProblem);
    return page.users;
}

void loadUsersPage(UsersPage &page) {
    // scanUsersPage has read these same bytes through, within the nesting limit: they parse.
    PageReader build(*page.members, &page.document);
    text::scanJson(page.body, build);
    std::string().swap(page.body);
}

UsersPage parseUsersPage(const std::string &body) {
    UsersPage page;
    try {
        page.document = text::parseJson(body);
    } catch (const std::exception &error) {
        throw OperationError(std::string("The users page is not JSON (") + error.what() + ")");
    }
    if (!page.document.is_object())
        throw OperationError("The users page is not a JSON object");
    const auto truncated = page.document.find("truncated");
    if (truncated == page.document.end())
        throw OperationError("The users page has no member \"truncated\"");
    if (!truncated->is_boolean())
        throw OperationError("The member \"truncated\" of the users page is not a boolean");
    page.truncated = truncated->get<bool>();
    return page;
}

const nlohmann::json &pageUsers(const UsersPage &page) {
    const auto users = page.document.find("users");
    if (users == page.document.end())
        throw OperationError("The users page has no member \"users\"");
    if (!users->is_array())
        throw OperationError("The member \"users\" of the users page is not an array");
    return *users;
}

std::size_t appendUsers(const UsersPage &page, std::vector<SheetTable::Row> &rows) {
    const nlohmann::json &users = pageUsers(page);
    // No reserve here: growing page by page to the exact size would copy the whole list every page.
    for (const nlohmann::json &user : users)
        rows.push_back(userRow(user));
    return users.size();
}

bool readUsersPage(const std::string &body, std::vector<SheetTable::Row> &rows) {
    UsersPage page = scanUsersPage(body);
    scannedUsers(page);
    loadUsersPage(page);
    appendUsers(page, rows);
    return page.truncated;
}

std::string lastLoginText(const nlohmann::json &lastLoginAt) {
    const std::optional<std::int64_t> milliseconds = wholeMilliseconds(lastLoginAt);
    if (!milliseconds || *milliseconds <= 0)
        return {};
    const auto seconds = static_cast<std::time_t>(*milliseconds / 1000);
    std::tm local{};
    if (!platform::localTime(seconds, local))
        return {};
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11)
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d IST", text::weekdayAbbreviation(local.tm_wday),
                  text::monthAbbreviation(local.tm_mon), local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_year + 1900);
    return text;
}

SheetTable usersTable(std::vector<SheetTable::Row> rows) {
    return SheetTable(userColumns(), std::move(rows), "Users List");
}

namespace {

// Pages handed over but not yet written, at most, and what they take at most unless one page alone takes more: a
// bound on what waits in memory.
constexpr std::size_t kPagesAhead = 8;
constexpr std::uint64_t kBytesAhead = std::uint64_t(64) << 20;

} // namespace

PageWorker::PageWorker(std::function<void(UsersPage &)> work)
    : m_work(std::move(work)), m_thread(&PageWorker::workPages, this) {}

PageWorker::~PageWorker() {
    stop(false);
}

void PageWorker::stop(bool workRest) {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        if (!workRest)
            m_pages.clear();
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void PageWorker::add(UsersPage page) {
    // What the page takes until it is worked off: its text, then its document.
    const std::uint64_t bytes = page.body.size() + page.documentBytes;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] {
        return m_failure || m_inWork == 0 || (m_pages.size() < kPagesAhead && m_inWorkBytes + bytes <= kBytesAhead);
    });
    if (m_failure)
        std::rethrow_exception(m_failure);
    m_pages.push_back(std::move(page));
    ++m_inWork;
    m_inWorkBytes += bytes;
    lock.unlock();
    m_changed.notify_all();
}

void PageWorker::finish() {
    stop(true);
    if (m_failure)
        std::rethrow_exception(m_failure);
}

void PageWorker::workPages() {
    for (;;) {
        UsersPage page;
        std::uint64_t bytes = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_closing || !m_pages.empty(); });
            if (m_pages.empty())
                return;
            page = std::move(m_pages.front());
            m_pages.pop_front();
            bytes = page.body.size() + page.documentBytes;
        }
        m_changed.notify_all();
        try {
            m_work(page);
            page = UsersPage();
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                --m_inWork;
                m_inWorkBytes -= bytes;
            }
            m_changed.notify_all();
        } catch (...) {
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_failure = std::current_exception();
                m_pages.clear();
            }
            m_changed.notify_all();
            return;
        }
    }
}

UsersSheetWriter::UsersSheetWriter(const std::string &path)
    : m_sheet(std::make_unique<SheetStream>(path, "Users List", userColumns())), m_writer([this](UsersPage &page) {
          loadUsersPage(page);
          for (const nlohmann::json &user : pageUsers(page))
              m_sheet->addRow(userRow(user));
      }) {}

UsersSheetWriter::~UsersSheetWriter() = default;

void UsersSheetWriter::finish() {
    // Once the thread has ended, the sheet is this thread's alone.
    m_writer.finish();
    m_sheet->finish();
}
