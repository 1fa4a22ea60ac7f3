// The users export's pages: their target, their parsing into rows and the last-login text.
#pragma once

#include "workbook/sheettable.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SheetStream;

// Offset by which the user search pages advance.
inline constexpr std::uint64_t kUsersPageStep = 50;

// The ten column headers of "Users List", in order.
const std::vector<std::string> &userColumns();

// Base URI + "api/v1/users/search?_skip=" + the offset.
std::string usersSearchTarget(const std::string &baseUri, std::uint64_t skip);

// The members of each user that the export reads: the ten of its columns.
const std::vector<std::string> &exportMembers();

// A page of the user search: checked and its `truncated` and number of users read by scanUsersPage, its
// document built by loadUsersPage. The document holds only what the reader of the page uses: the page's
// `truncated` and `users` and, of each element of `users`, the members named (an element that is no object stands
// as null), so that nothing else a page holds ever takes memory.
struct UsersPage {
    std::string body; // as scanUsersPage read it, until the document is built
    nlohmann::json document;
    bool truncated = false;
    std::size_t users = 0;
    std::string usersProblem; // why `users` is no array, found by scanUsersPage
    const std::vector<std::string> *members = &exportMembers();
    // What building the document takes, about (values, strings, arrays and objects as the JSON library holds
    // them); of that, what the named members of the users take, how many values they hold (nested ones counted)
    // and the bytes of their strings.
    std::uint64_t documentBytes = 0;
    std::uint64_t memberBytes = 0;
    std::uint64_t memberValues = 0;
    std::uint64_t memberTextBytes = 0;
};

// Reads one page through (within the JSON nesting limit) without building it: its `truncated`, how many
// elements its `users` holds and what building it would take, keeping of each user the `members` named. Throws
// OperationError for a body that is not JSON or lacks a boolean `truncated`, as parseUsersPage does. The page
// refers to `members` until its document is built.
UsersPage scanUsersPage(std::string body, const std::vector<std::string> &members = exportMembers());
// How many elements the `users` of a scanned page holds; throws OperationError when it is missing or no array, as
// pageUsers does.
std::size_t scannedUsers(const UsersPage &page);
// Builds the document of a page that scanUsersPage has read, with only what the page's reader uses.
void loadUsersPage(UsersPage &page);

// Parses one page (within the JSON nesting limit) and reads its `truncated`. Throws OperationError for a body
// that is not JSON or lacks a boolean `truncated`.
UsersPage parseUsersPage(const std::string &body);
// The page's `users`; throws OperationError when it is missing or no array.
const nlohmann::json &pageUsers(const UsersPage &page);

// Appends one row per element of the page's `users` and returns how many; throws OperationError when `users` is
// missing or no array, and nothing is appended then.
std::size_t appendUsers(const UsersPage &page, std::vector<SheetTable::Row> &rows);

// Reads one page as the export does (scanUsersPage, then loadUsersPage), appends one row per element of `users` and
// returns its `truncated`.
// Throws OperationError for a body that is not JSON, lacks `truncated` or `users`, or holds a `truncated`
// that is not a boolean or a `users` that is not an array; nothing is appended then.
bool readUsersPage(const std::string &body, std::vector<SheetTable::Row> &rows);

// The ten cells of one element of `users`; empty text for a missing member or an element that is no object.
SheetTable::Row userRow(const nlohmann::json &user);

// A JSON value as a cell of its kind: text, boolean, number, empty for null, a list for an array
// (an object becomes its compact JSON text, and so does an array that holds an object).
CellValue cellFromJson(const nlohmann::json &value);

// "Www Mmm dd HH:MM:SS YYYY IST" of the `lastLoginAt` milliseconds in the process's local time zone, or empty
// text when the value is not a whole number over 0 (a number cut toward zero, or a string of decimal digits).
std::string lastLoginText(const nlohmann::json &lastLoginAt);

// Pages of the user search, each taken in the order handed over by `work` on a thread of its own, so that the next
// page's request need not wait for the work on the ones before.
class PageWorker {
public:
    explicit PageWorker(std::function<void(UsersPage &)> work);
    // Drops the pages still waiting and ends the thread.
    ~PageWorker();
    PageWorker(const PageWorker &) = delete;
    PageWorker &operator=(const PageWorker &) = delete;

    // Hands over a page. Waits while many pages, or pages that take much memory, are still waiting or being worked
    // on (a page alone is always taken); throws the failure that ended the work on an earlier page.
    void add(UsersPage page);
    // Works off what is left and ends the thread; throws the failure of any page's work.
    void finish();

private:
    void workPages();
    // Ends the thread, after working off the pages still waiting or after dropping them.
    void stop(bool workRest);

    std::function<void(UsersPage &)> m_work;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<UsersPage> m_pages; // handed over, not yet worked off
    std::size_t m_inWork = 0;      // handed over and not yet done: those waiting and the one worked on
    std::uint64_t m_inWorkBytes = 0;
    bool m_closing = false;
    std::exception_ptr m_failure;
    std::thread m_thread; // last: it starts once everything above is in place
};

// The "Users List" sheet at `path`, written while the export goes on: the rows of each page handed over are made
// and written by a PageWorker. Only finish() puts the workbook in place of the target; dropped before, it leaves
// the target as it was.
class UsersSheetWriter {
public:
    // Opens the sheet; throws WorkbookError when the target cannot be written.
    explicit UsersSheetWriter(const std::string &path);
    ~UsersSheetWriter();
    UsersSheetWriter(const UsersSheetWriter &) = delete;
    UsersSheetWriter &operator=(const UsersSheetWriter &) = delete;

    // Hands over a page read by scanUsersPage; see PageWorker::add.
    void add(UsersPage page) { m_writer.add(std::move(page)); }
    // Writes what is left, completes the workbook and puts it in place; throws any failure of the writing.
    void finish();

private:
    std::unique_ptr<SheetStream> m_sheet;
    PageWorker m_writer; // after the sheet: it ends before the sheet goes
};

// The "Users List" table of the rows, in the order received.
SheetTable usersTable(std::vector<SheetTable::Row> rows);
