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

namespace {

// Follows a page's events for what the loop needs before the next request: the top-level `truncated` and the
// number of elements of the top-level `users`. A member named twice counts as its last value, as in the document.
class PageScan {
public:
    bool null() { return scalar(Kind::Other); }
    bool boolean(bool value) {
        if (m_depth == 1 && m_key == Key::Truncated)
            m_truncatedValue = value;
        return scalar(Kind::Boolean);
    }
    bool number_integer(nlohmann::json::number_integer_t) { return scalar(Kind::Other); }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return scalar(Kind::Other); }
    bool number_float(nlohmann::json::number_float_t, const std::string &) { return scalar(Kind::Other); }
    bool string(std::string &) { return scalar(Kind::Other); }
    bool binary(nlohmann::json::binary_t &) { return scalar(Kind::Other); }
    bool start_object(std::size_t) {
        if (m_depth == 0)
            m_isObject = true;
        value(Kind::Other);
        ++m_depth;
        return true;
    }
    bool start_array(std::size_t) {
        value(Kind::Array);
        if (m_depth == 1 && m_key == Key::Users)
            m_inUsers = true;
        ++m_depth;
        return true;
    }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool key(std::string &name) {
        if (m_depth == 1)
            m_key = name == "truncated" ? Key::Truncated : name == "users" ? Key::Users : Key::Other;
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
    }

private:
    enum class Key { Other, Truncated, Users };
    enum class Kind { Other, Boolean, Array };

    bool scalar(Kind kind) {
        value(kind);
        return true;
    }
    // A value begins at the current depth.
    void value(Kind kind) {
        if (m_depth == 1) {
            if (m_key == Key::Truncated)
                m_truncated = kind;
            else if (m_key == Key::Users) {
                m_users = kind;
                m_count = 0;
            }
        } else if (m_depth == 2 && m_inUsers) {
            ++m_count;
        }
    }
    bool end() {
        if (--m_depth == 1)
            m_inUsers = false;
        return true;
    }

    std::size_t m_depth = 0; // containers open
    bool m_isObject = false;
    Key m_key = Key::Other; // of the top-level member being read
    bool m_inUsers = false;
    std::optional<Kind> m_truncated, m_users;
    bool m_truncatedValue = false;
    std::size_t m_count = 0;
};

} // namespace

UsersPage scanUsersPage(std::string body) {
    UsersPage page;
    PageScan scan;
    try {
        text::scanJson(body, scan);
    } catch (const std::exception &error) {
        throw OperationError(std::string("The users page is not JSON (") + error.what() + ")");
    }
    scan.check(page);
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
    page.document = nlohmann::json::parse(page.body);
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

// Pages handed over but not yet written, at most: a bound on what waits in memory.
constexpr std::size_t kPagesAhead = 8;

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
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_failure || m_pages.size() < kPagesAhead; });
    if (m_failure)
        std::rethrow_exception(m_failure);
    m_pages.push_back(std::move(page));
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
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_closing || !m_pages.empty(); });
            if (m_pages.empty())
                return;
            page = std::move(m_pages.front());
            m_pages.pop_front();
        }
        m_changed.notify_all();
        try {
            m_work(page);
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
