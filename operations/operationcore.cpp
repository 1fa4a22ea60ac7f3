// The five operations as plain code over a request port and a reporter.
#include "operations/operationcore.h"

#include "operations/cloudwait.h"
#include "operations/exporttarget.h"
#include "operations/handsets.h"
#include "operations/journal.h"
#include "operations/logrecord.h"
#include "operations/operationerror.h"
#include "operations/retry.h"
#include "operations/sendpool.h"
#include "operations/userspage.h"
#include "service/masking.h"
#include "text/counts.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "workbook/workbookerror.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace {

// The log workbook could not be written; the record of the rows is elsewhere, and the dialog says where.
class LogRecordElsewhere : public WorkbookError {
public:
    LogRecordElsewhere(const std::string &what, std::string whereRecord)
        : WorkbookError(what), where(std::move(whereRecord)) {}
    std::string where;
};

} // namespace

bool guarded(Reporter &reporter, Ending &ending, const std::function<void()> &work) {
    try {
        work();
        return true;
    } catch (const std::exception &error) {
        if (ending == Ending::Done)
            ending = dynamic_cast<const WorkbookError *>(&error) ? Ending::WorkbookFailure : Ending::Failed;
        reporter.setRowSecrets({});
        reporter.console(error.what());
        reporter.errorRecord(error);
        if (const auto *elsewhere = dynamic_cast<const LogRecordElsewhere *>(&error))
            reporter.failedBecause(std::string(kGeneralFailure) + "\n\n" + elsewhere->where, error.what());
        else
            reporter.failedBecause(kGeneralFailure, error.what());
        return false;
    }
}

namespace {

// What the log's Message cell of a row must not show, as the console does not: the row's password, the token and
// the proxy password.
std::vector<std::string> messageSecrets(const ServiceRequest &request) {
    std::vector<std::string> secrets = request.secrets;
    if (request.token)
        secrets.push_back(*request.token);
    if (request.proxy.credentials)
        secrets.push_back(request.proxy.password);
    return secrets;
}

// Why a batch stopped before its last row.
enum class Stop { None, TokenRefused, NotUtf8, Unreachable, Requested };

// "when the window was closed", "by a signal".
std::string stoppedHow(StopCause cause) {
    return cause == StopCause::Signal ? "by a signal" : "when the window was closed";
}

std::string notSentMessage(Stop stop, TokenProblem problem, StopCause cause, std::size_t sheetRow) {
    if (stop == Stop::Requested)
        return "Not sent: stopped " + stoppedHow(cause);
    std::string because;
    switch (stop) {
    case Stop::TokenRefused:
        because =
            problem == TokenProblem::Expired ? "the security token has expired" : "the security token was refused";
        break;
    case Stop::NotUtf8:
        because = "its response was not valid UTF-8 text";
        break;
    default:
        because = "the service could not be reached";
        break;
    }
    return "Not sent: the batch stopped at sheet row " + std::to_string(sheetRow) + " because " + because;
}

std::string batchDetails(const BatchSummary &summary) {
    if (summary.succeeded + summary.failed == 0)
        return "The sheet holds no rows.";
    const std::string failed = text::plural(summary.failed, "row", "rows") + " failed";
    const std::string see = ". See the Status and Message columns.";
    if (summary.succeeded == 0)
        return "No row succeeded: " + failed + see;
    return text::plural(summary.succeeded, "row", "rows") + " succeeded, " + std::to_string(summary.failed) +
           " failed" + see;
}

// The start of a body for a message: at most 200 bytes, as valid text on one line.
std::string bodyStart(const std::string &body) {
    std::string start = text::toValidUtf8(body.substr(0, 200));
    std::replace(start.begin(), start.end(), '\n', ' ');
    std::replace(start.begin(), start.end(), '\r', ' ');
    return body.size() > 200 ? start + "..." : start;
}

// Throws the fault list of a sheet that fails the check, the ending set to SheetFaults: nothing may be sent.
void refuseFaultySheet(const BatchParameters &parameters, const SheetTable &sheet, Ending &ending) {
    const std::vector<SheetFault> faults = checkSheet(parameters, sheet);
    if (!faults.empty()) {
        ending = Ending::SheetFaults;
        throw OperationError("Nothing was sent: the sheet " + parameters.inputSheet + " has " +
                             text::plural(faults.size(), "fault", "faults") + faultList(faults));
    }
}

// How the reading of the user search's pages ended, when it did not throw.
struct UserPagesEnd {
    bool complete = false;                     // the last page said no more follow
    TokenProblem problem = TokenProblem::None; // the token check refused the token (already reported)
    StopCause stop = StopCause::None;          // stopped on request before a page
    std::size_t users = 0;
};

// What the reader of the user search's pages keeps of a page to its end, and what the page takes besides while it
// is worked on (its text, its document and what is made of it).
struct PageCost {
    std::uint64_t kept = 0;
    std::uint64_t working = 0;
};

// What reads the pages: the members of each user it uses, and what a page costs it.
struct PageUse {
    const std::vector<std::string> &members;
    PageCost (*cost)(const UsersPage &page);
};

// The export writes each page's rows as they come; the cells of every row count as kept, as if the sheet were
// held whole. While a page is worked on, its text is held twice (the response and the page) and its document and
// cells besides.
PageCost exportPageCost(const UsersPage &page) {
    const std::uint64_t rowCells = std::uint64_t(page.users) * userColumns().size() * sizeof(CellValue);
    return {rowCells, 2 * page.body.size() + page.documentBytes + rowCells + page.memberValues * sizeof(CellValue) +
                          page.memberTextBytes};
}

// The preview keeps the members it compares of every user, and its index of them.
PageCost previewPageCost(const UsersPage &page) {
    constexpr std::uint64_t indexBytes = 128; // the folded name and its entries in the index, about
    return {page.memberBytes + std::uint64_t(page.users) * (sizeof(CloudUser) + indexBytes),
            2 * page.body.size() + page.documentBytes};
}

// "<what> stopped after reading 150 users: one sheet holds at most 120 users; nothing was written".
OperationError pastUsersLimit(const std::string &what, std::size_t users, const UsersExportLimits &limits) {
    return OperationError(what + " stopped after reading " + text::plural(users, "user", "users") +
                          ": one sheet holds at most " + std::to_string(limits.maxUsers) +
                          " users; nothing was written");
}

// Pages through the user search with GET requests only, from offset 0 by kUsersPageStep until a page says no
// more follow, and hands each page (its `users` an array, its document holding the members `use` names) to
// `take`. Reports each page, stops when asked before a request, and ends at a refused token. Throws
// OperationError, naming `what` ("The users export"), for a page without response or not UTF-8, past the users or
// byte limits (a page at an offset past the users limit would hold only users beyond it) and after too many empty
// pages that promise more; `ending` is set to Unreachable for a page without response.
UserPagesEnd readUserPages(const std::string &baseUri, RequestPort &port, Reporter &reporter,
                           const UsersExportLimits &limits, const PageUse &use, const std::string &what, Ending &ending,
                           const std::function<void(std::size_t users, std::size_t page)> &progress,
                           const std::function<void(UsersPage page)> &take) {
    UserPagesEnd end;
    StopGrace grace(port, reporter);
    std::uint64_t keptBytes = 0; // what is kept of the pages read, to the end
    std::uint64_t skip = 0;
    std::size_t page = 0, emptyPages = 0;
    bool truncated = true;
    while (truncated) {
        end.stop = reporter.stopRequested();
        if (end.stop != StopCause::None)
            return end;
        // A cloud that sends fewer users a page than the step would otherwise be asked long past the limit.
        if (skip >= limits.maxUsers)
            throw pastUsersLimit(what, end.users, limits);
        ++page;
        progress(end.users, page);
        CloudWaitResult sent = sendThroughPort(
            port, reporter, makeRequest(RequestCall::Get, usersSearchTarget(baseUri, skip), {}, port.settings()),
            "page " + text::groupedNumber(page));
        if (sent.stopped) {
            end.stop = sent.stop;
            return end;
        }
        if (grace.passed()) { // the page was given up after a stop
            end.stop = grace.cause();
            return end;
        }
        const RequestOutcome &outcome = sent.outcome;
        const std::string pageName = "The users page at offset " + std::to_string(skip);
        if (sent.gaveUp)
            throw OperationError(pageName + ": " + keptAskingToWait(sent) + "; nothing was written");
        // Going on would repeat the page or hand a stale body on as this page: the reading ends here.
        if (outcome.verdict == Verdict::NoResponse) {
            ending = Ending::Unreachable;
            throw OperationError(pageName + " got no response (" + outcome.reason + "); nothing was written");
        }
        if (outcome.verdict == Verdict::NotUtf8)
            throw OperationError(pageName + " is not valid UTF-8 text (" + outcome.reason + "); nothing was written");

        end.problem = tokenProblem(outcome.text());
        if (end.problem != TokenProblem::None) {
            ending = Ending::TokenRefused;
            reporter.tokenRefused(end.problem);
            return end;
        }
        // Only read through here; the document is built on the worker's thread while the next page is on its way.
        UsersPage usersPage = scanUsersPage(std::move(sent.outcome.response->body), use.members);
        reporter.console(std::string("Trunucated =  ") + (usersPage.truncated ? "True" : "False"));
        const std::size_t added = scannedUsers(usersPage);
        if (end.users + added > limits.maxUsers)
            throw pastUsersLimit(what, end.users + added, limits);
        // The document is counted as the scan found it, before it is built.
        const PageCost cost = use.cost(usersPage);
        keptBytes += cost.kept;
        if (keptBytes > limits.maxBytes || cost.working > limits.maxBytes - keptBytes)
            throw OperationError(what + " stopped after reading " + text::plural(end.users + added, "user", "users") +
                                 ": they would take more than " + std::to_string(limits.maxBytes >> 20) +
                                 " MiB of memory; nothing was written");
        truncated = usersPage.truncated;
        end.users += added;
        take(std::move(usersPage));
        reporter.pageDone({page, skip, added, end.users, truncated});
        // A service that keeps promising more users but sends none would page forever.
        emptyPages = added == 0 && truncated ? emptyPages + 1 : 0;
        if (emptyPages >= kEmptyPagesLimit)
            throw OperationError(std::to_string(kEmptyPagesLimit) +
                                 " pages in a row held no users although each said more would follow; "
                                 "nothing was written");
        skip += kUsersPageStep;
    }
    end.complete = true;
    return end;
}

// The log workbook could not be written, though the requests went out: every row's outcome goes beside it as plain
// text, or, should that fail too, into error records (the error log, or standard error without one). Then throws
// the failure, naming where the record is, for the general failure path.
[[noreturn]] void keepRecordElsewhere(const SheetTable &log, const std::string &logPath, const WorkbookError &error,
                                      Reporter &reporter, BatchSummary &summary, Journal &journal) {
    std::string where;
    try {
        summary.recordPath = writeLogRecord(log, logPath);
        journal.remove();
        where = "The outcome of every row is in " + summary.recordPath + " instead, with the log's columns";
    } catch (const std::exception &recordError) {
        where = std::string(recordError.what()) + " either. The outcome of every row follows in the error records "
                                                  "before this one";
        const std::string text = logRecordText(log);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find("\r\n", at);
            reporter.errorRecord(OperationError("Log row: " + text.substr(at, end - at)));
            at = end == std::string::npos ? text.size() : end + 2;
        }
    }
    reporter.console(where);
    throw LogRecordElsewhere(std::string(error.what()) + ". " + where + ".", where + ".");
}

// How many requests the cloud was acting on at once over the last second: the time its answers in that second took,
// added up, over the second, to the nearest whole number (19 answers of 105 ms are two at once, not one).
std::size_t actedOnAtOnce(
    const std::deque<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::duration>> &recent) {
    std::chrono::steady_clock::duration busy{0};
    for (const auto &answer : recent)
        busy += answer.second;
    return static_cast<std::size_t>(std::chrono::duration<double>(busy).count() + 0.5);
}

// How many requests go at once after the cloud asked to wait: as many as it was acting on at once, but at least one
// fewer than now and at most half fewer. Halving alone would leave a cloud that limits a rate at half its pace each
// time the number grows past it; a cloud that acted on little gets half as many, at least one.
std::size_t nextLimitAfterWait(std::size_t limit, std::size_t actedOn) {
    return std::max<std::size_t>({1, limit / 2, std::min(limit - 1, actedOn)});
}

} // namespace

std::unique_ptr<CloudUsers> readCloudUsers(const std::string &baseUri, RequestPort &port, Reporter &reporter,
                                           const UsersExportLimits &limits, Ending &ending, const std::string &title,
                                           const std::string &what, const std::string &nothing) {
    auto cloud = std::make_unique<CloudUsers>();
    PageWorker indexer([&cloud](UsersPage &page) {
        loadUsersPage(page);
        cloud->addAll(std::move(page.document["users"]));
    });
    const UserPagesEnd end = readUserPages(
        baseUri, port, reporter, limits, {cloudUserMembers(), previewPageCost}, what, ending,
        [&](std::size_t users, std::size_t) {
            reporter.progress(title + ": reading the cloud's users: " + text::groupedNumber(users) + " so far");
        },
        [&](UsersPage page) { indexer.add(std::move(page)); });
    indexer.finish();
    if (end.stop != StopCause::None) {
        ending = Ending::Stopped;
        reporter.console(what + " stopped " + stoppedHow(end.stop) + "; " + nothing);
        return nullptr;
    }
    if (!end.complete) { // the token check refused the token, and said so
        reporter.console(what + " stopped because the token check refused the security token; " + nothing);
        return nullptr;
    }
    return cloud;
}

namespace {

// The log workbook: the log sheet, and with `before` the sheet that undoes the rows that succeeded.
void writeLogWorkbook(const SheetTable &log, const std::string &path, const std::string &sheetName,
                      const std::vector<std::string> &statuses, const BatchPreview *before, Reporter &reporter) {
    if (!before)
        return writeSheet(log, path, sheetName, logWorkbookOptions());
    std::vector<bool> succeeded(statuses.size());
    for (std::size_t row = 0; row < statuses.size(); ++row)
        succeeded[row] = statuses[row] == "Success";
    std::vector<std::string> notes;
    const SheetTable undo = undoOfSucceeded(*before, succeeded, notes);
    writeSheets({{sheetName, &log}, {kUndoSheet, &undo}}, path, logWorkbookOptions());
    reporter.console("The sheet " + std::string(kUndoSheet) + " of " + path + " undoes the " +
                     text::plural(undo.rowCount(), "row", "rows") + " of the rows that succeeded");
    constexpr std::size_t kListed = 100;
    for (std::size_t i = 0; i < notes.size() && i < kListed; ++i)
        reporter.console("Undo: " + notes[i]);
    if (notes.size() > kListed)
        reporter.console("Undo: and " + std::to_string(notes.size() - kListed) + " more such notes");
}

} // namespace

std::string exportSuccessMessage(const std::string &path) {
    return "Operation Successful. Please refer " + path + " file for the details";
}

BatchSummary runBatch(const BatchParameters &parameters, const BatchFiles &files, RequestPort &port, Reporter &reporter,
                      std::optional<SheetTable> &table, std::chrono::milliseconds answerAfterStop) {
    BatchSummary summary;
    const std::string &title = parameters.title;
    const std::string &logPath = files.logPath.empty() ? parameters.logFile : files.logPath;
    const bool completed = guarded(reporter, summary.ending, [&] {
        table.reset();
        table = files.retry      ? files.retry->rows()
                : files.prepared ? *files.prepared
                                 : readSheet(files.inputPath, parameters.inputSheet);
        port.startBatch();
        SheetTable &sheet = *table;
        const std::size_t rowCount = sheet.rowCount();
        const std::string usersTarget = files.baseUri + "api/v1/users";

        // Nothing goes out unless every row can be sent and the log of what was sent can be written.
        refuseFaultySheet(parameters, sheet, summary.ending);
        try {
            checkWorkbookTarget(logPath);
        } catch (const WorkbookError &error) {
            throw WorkbookError(std::string(error.what()) + ". Nothing was sent: a batch starts only where its log "
                                                            "workbook can be written");
        }
        // A retry's rows come from an earlier log and a sync's are made by code: neither is a sheet that recover
        // could read again, so they keep no journal; they still never start over an earlier batch's journal.
        Journal journal;
        if (files.retry || files.prepared)
            refuseOverPendingJournal(logPath);
        else if (!files.withoutJournal)
            journal.open(logPath, batchJournalIdentity(parameters, files.inputPath, sheet),
                         [&reporter](const std::string &line) { reporter.console(line); });

        // What the users are just before the batch, for the sheet that undoes it.
        std::optional<BatchPreview> before;
        if (files.undo) {
            const std::unique_ptr<CloudUsers> cloud =
                readCloudUsers(files.baseUri, port, reporter, UsersExportLimits{}, summary.ending, title, "The batch",
                               "nothing was sent or written");
            if (!cloud)
                return;
            before = previewBatch(parameters, sheet, *cloud);
            // The pages are no rows of the batch.
            port.startBatch();
        }

        // One entry per row, filled as the answers come; a row left unsent has none.
        std::vector<std::string> statuses(rowCount), messages(rowCount);
        std::vector<bool> settled(rowCount, false);
        bool sentAny = false;
        Stop stop = Stop::None;
        TokenProblem problem = TokenProblem::None;
        StopCause cause = StopCause::None;
        std::string whyUnreachable;
        std::size_t silentRows = 0; // counted in the order the answers come
        std::size_t stopRow = 0;    // the row whose answer stopped the batch

        // Once a stop is asked for, the requests under way get a little longer for their answers (before the pool,
        // whose workers ask it, goes).
        StopGrace grace(port, reporter, answerAfterStop);
        // With a port of several senders, requests go out from worker threads; otherwise one at a time from here.
        std::optional<SendPool> pool;
        if (port.senders() > 1)
            pool.emplace(port, port.senders());
        const std::size_t most = pool ? pool->places() : 1;    // requests out at the cloud at once
        const std::size_t handed = pool ? pool->workers() : 1; // rows under way, some of them waiting
        // When the cloud asks to wait, fewer requests go at once (once for the requests already under way then),
        // and one more again after every kCalmAnswers answers in a row without such a request.
        std::size_t limit = most;
        std::size_t calmAnswers = 0;
        std::chrono::steady_clock::time_point lastCut;
        // The answers the cloud acted on in the last second: when each came and how long it took.
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::duration>> recent;

        // Two rows that name the same user are never under way together: a later one waits for the earlier one's
        // answer, and the rows of one user go in sheet order. Rows of other users go ahead meanwhile. Names that
        // differ only in the case of their letters (in any script, "ß" and "SS" too) or in how their characters are
        // composed count as one user: a cloud may match e-mail addresses so.
        std::unordered_map<std::size_t, RowRequest> underWay;
        std::unordered_set<std::string> busyUsers;
        std::unordered_map<std::string, std::deque<std::size_t>> waiting;
        std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready; // their user is free
        std::size_t next = 0; // the next row not yet looked at
        const auto where = [&](std::size_t row) {
            return "row " + text::groupedNumber(row + 1) + " of " + text::groupedNumber(rowCount);
        };
        // A row's outcome, once its request is answered at last. `traces` are the console lines of its sends when
        // they were sent away from this thread.
        // The row is no longer under way; the next row of its user, if one waits, may go.
        const auto finish = [&](std::size_t row) {
            RowRequest request = std::move(underWay.at(row));
            underWay.erase(row);
            const std::string user = text::caselessKey(request.userName);
            busyUsers.erase(user);
            if (const auto held = waiting.find(user); held != waiting.end()) {
                ready.push(held->second.front());
                held->second.pop_front();
                if (held->second.empty())
                    waiting.erase(held);
            }
            return request;
        };
        const auto record = [&](std::size_t row, const CloudWaitResult &sent, const std::vector<std::string> *traces) {
            const RowRequest request = finish(row);
            reporter.setRowSecrets(request.secrets);
            const RequestOutcome &outcome = sent.outcome;
            if (traces)
                reportSent({outcome, *traces}, reporter);
            if (sent.stopped) {
                // The cloud had not acted on the row when the stop came during its wait: it was not sent. Stopped
                // for another reason, it is marked with the rest.
                if (stop == Stop::None || stop == Stop::Requested) {
                    stop = Stop::Requested;
                    if (sent.stop != StopCause::None) // else the cause is the one this thread saw
                        cause = sent.stop;
                    statuses[row] = kNotSent;
                    messages[row] = "Not sent: stopped " + stoppedHow(cause) + " while the cloud asked to wait";
                    journal.outcome(row, statuses[row], messages[row]);
                    settled[row] = true;
                    ++summary.notSent;
                    reporter.rowDone(
                        {sheet.sheetRow(row), request.userName, statuses[row], messages[row], std::nullopt, rowCount});
                }
                return;
            }
            if (!sent.gaveUp && ++calmAnswers >= kCalmAnswers) {
                calmAnswers = 0;
                limit = std::min(most, limit + 1);
                if (pool)
                    pool->setLimit(limit);
            }
            statuses[row] = outcome.status();
            // Given up after the stop, the request may have been acted on: never "Not sent".
            const bool givenUp = outcome.verdict == Verdict::NoResponse && grace.passed();
            messages[row] = maskSecrets(givenUp       ? grace.givenUpMessage()
                                        : sent.gaveUp ? keptAskingToWait(sent)
                                                      : outcome.message(),
                                        secretVariants(messageSecrets(request)));
            journal.outcome(row, statuses[row], messages[row]);
            settled[row] = true;
            ++(outcome.succeeded() ? summary.succeeded : summary.failed);
            reporter.rowDone({sheet.sheetRow(row), request.userName, statuses[row], messages[row],
                              outcome.response ? std::optional<long>(outcome.response->status) : std::nullopt,
                              rowCount});
            reporter.console("Row " + std::to_string(row + 1) + " of " + std::to_string(rowCount) + ": " +
                             statuses[row]);
            // A row answered after the batch stopped keeps its outcome; the first reason to stop stands.
            const auto stopHere = [&](Stop why) {
                if (stop == Stop::None) {
                    stop = why;
                    stopRow = row;
                }
            };

            // Without a response of its own the row keeps its recorded failure; an earlier response is never
            // judged in its place. Several in a row mean the service cannot be reached.
            if (outcome.verdict == Verdict::NoResponse) {
                if (++silentRows >= kUnreachableAfterRows && stop == Stop::None) {
                    whyUnreachable = outcome.reason;
                    stopHere(Stop::Unreachable);
                }
                return;
            }
            silentRows = 0;
            if (outcome.verdict == Verdict::NotUtf8)
                return stopHere(Stop::NotUtf8);
            if (parameters.traceResponse)
                reporter.console("Response: " + consoleBody(outcome.text(), outcome.response->bodyLeftOut));
            const TokenProblem refused = outcome.tokenCheck;
            if (refused != TokenProblem::None && stop == Stop::None) {
                problem = refused;
                stopHere(Stop::TokenRefused);
            }
        };
        const auto forgetOld = [&](std::chrono::steady_clock::time_point now) {
            while (!recent.empty() && now - recent.front().first > std::chrono::seconds(1))
                recent.pop_front();
        };
        const auto answered = [&](const SendEvent &event) {
            if (event.result.gaveUp || event.result.stopped || !event.result.outcome.response)
                return;
            recent.emplace_back(event.answeredAt, event.answeredAt - event.sentAt);
            forgetOld(event.answeredAt);
        };
        const auto paused = [&](const SendEvent &event) {
            reporter.setRowSecrets(underWay.at(event.row).secrets);
            reportPause(reporter, event.pause);
            calmAnswers = 0;
            // Requests sent before the last cut were sent at the old pace: their pauses cut no further. Those sent
            // up to a second after it met a cloud still full of the old pace: they cut further only when the cloud
            // was acting on fewer than now go at once.
            const bool first = lastCut == std::chrono::steady_clock::time_point();
            if (limit > 1 && (first || event.sentAt >= lastCut)) {
                const auto now = std::chrono::steady_clock::now();
                forgetOld(now);
                const std::size_t actedOn = actedOnAtOnce(recent);
                if (first || event.sentAt >= lastCut + std::chrono::seconds(1) || actedOn < limit) {
                    limit = nextLimitAfterWait(limit, actedOn);
                    pool->setLimit(limit);
                    lastCut = now;
                    reporter.console("The cloud asked to wait: at most " + std::to_string(limit) +
                                     " requests at once from now on");
                }
            }
        };

        for (;;) {
            // Start rows while there is room and no reason to stop.
            while (stop == Stop::None && underWay.size() < handed) {
                std::size_t row = 0;
                std::optional<RowRequest> request;
                if (!ready.empty() && (next >= rowCount || ready.top() < next)) {
                    row = ready.top();
                    ready.pop();
                } else if (next < rowCount) {
                    row = next++;
                    // Whether the row's user has a row under way or waiting is known from its request.
                    request = parameters.rowStep(RowCells(sheet, row), usersTarget, port.settings());
                    const std::string user = text::caselessKey(request->userName);
                    if (busyUsers.count(user) || waiting.count(user)) {
                        waiting[user].push_back(row);
                        continue;
                    }
                } else {
                    break;
                }
                cause = reporter.stopRequested();
                if (cause != StopCause::None) {
                    stop = Stop::Requested;
                    break;
                }
                reporter.progress(title + ": row " + std::to_string(row + 1) + " of " + std::to_string(rowCount) +
                                  " (" + std::to_string(summary.succeeded) + " succeeded, " +
                                  std::to_string(summary.failed) + " failed)");
                // A row that waited for its user is made now, with the settings of the moment.
                if (!request)
                    request = parameters.rowStep(RowCells(sheet, row), usersTarget, port.settings());
                reporter.setRowSecrets(request->secrets);
                for (const std::string &trace : request->traces)
                    reporter.console(trace);
                busyUsers.insert(text::caselessKey(request->userName));
                sentAny = true;
                RowRequest &flying = underWay.emplace(row, std::move(*request)).first->second;
                journal.sent(row);
                if (pool) {
                    pool->start(row, flying, where(row), sheet.sheetRow(row));
                } else {
                    record(row, sendThroughPort(port, reporter, flying, where(row), sheet.sheetRow(row)), nullptr);
                }
            }
            if (underWay.empty())
                break;
            if (stop != Stop::None)
                pool->halt();
            const std::vector<SendEvent> events = pool->wait([&] {
                cause = reporter.stopRequested();
                grace.watch();
                return cause != StopCause::None;
            });
            for (const SendEvent &event : events) {
                if (event.kind == SendEvent::Kind::Paused) {
                    paused(event);
                } else if (event.kind == SendEvent::Kind::NotSent) {
                    finish(event.row); // stopped before its turn came: marked with the rest
                } else {
                    answered(event);
                    record(event.row, event.result, &event.traces);
                }
            }
            if (cause != StopCause::None && stop == Stop::None)
                stop = Stop::Requested;
            // The answers and pauses seen, their places go to the next rows, unless one of them stopped the batch.
            if (stop != Stop::None)
                pool->halt();
            for (const SendEvent &event : events)
                if (event.place)
                    pool->release(*event.place);
        }
        reporter.setRowSecrets({});
        if (stop == Stop::Requested && !sentAny) { // stopped before the first request: nothing to log
            summary.ending = Ending::Stopped;
            return reporter.console("The batch stopped " + stoppedHow(cause) + "; nothing was sent or written");
        }

        // Rows never sent are in the log too, with the reason.
        std::optional<std::string> message;
        for (std::size_t row = 0; row < rowCount; ++row) {
            if (settled[row])
                continue;
            if (!message)
                message = notSentMessage(stop, problem, cause, sheet.sheetRow(stopRow));
            statuses[row] = kNotSent;
            messages[row] = *message;
            ++summary.notSent;
            reporter.rowDone({sheet.sheetRow(row), parameters.rowStep(RowCells(sheet, row), usersTarget, {}).userName,
                              kNotSent, *message, std::nullopt, rowCount});
        }

        std::string why;
        if (stop == Stop::NotUtf8)
            why = rowLabel(sheet, stopRow) + ": the response body is not valid UTF-8 text";
        else if (stop == Stop::Unreachable)
            why = "The service could not be reached for " + std::to_string(kUnreachableAfterRows) + " rows in a row (" +
                  whyUnreachable + ")";
        if (stop != Stop::None && stop != Stop::TokenRefused && stop != Stop::Requested)
            reporter.console(why + "; the batch stopped");
        if (stop == Stop::Unreachable)
            summary.ending = Ending::Unreachable;

        makeLogTable(sheet, statuses, messages);
        if (files.retry) // the outcomes go back into the log the rows came from
            sheet = files.retry->merged(statuses, messages);
        try {
            if (files.retry)
                files.retry->write(sheet, logPath);
            else
                writeLogWorkbook(sheet, logPath, parameters.logSheet, statuses, before ? &*before : nullptr, reporter);
        } catch (const WorkbookError &error) {
            summary.ending = Ending::WorkbookFailure;
            keepRecordElsewhere(sheet, logPath, error, reporter, summary, journal);
        }
        journal.remove();
        summary.logWritten = true;
        reporter.progress(title + ": " + std::to_string(summary.succeeded) + " succeeded, " +
                          std::to_string(summary.failed) + " failed, " + std::to_string(summary.notSent) +
                          " not sent. Log: " + logPath);

        const std::string kept = "The log workbook " + logPath + " holds the rows sent";
        switch (stop) {
        case Stop::None:
            reporter.succeeded(logPath == parameters.logFile ? parameters.successMessage
                                                             : exportSuccessMessage(logPath),
                               batchDetails(summary));
            break;
        case Stop::TokenRefused:
            summary.ending = Ending::TokenRefused;
            reporter.console(kept + "; the batch stopped because the token check refused the security token");
            reporter.tokenRefused(problem);
            break;
        case Stop::Requested:
            summary.ending = Ending::Stopped;
            reporter.console(kept + "; the batch stopped " + stoppedHow(cause));
            break;
        case Stop::NotUtf8:
        case Stop::Unreachable:
            reporter.console(kept);
            throw OperationError(why + ". " + kept + ".");
        }
    });
    if (!completed && !summary.logWritten)
        reporter.progress(title + ": failed, see the console or info.log");
    return summary;
}

Ending exportDevices(const std::string &path, const std::string &devicesBaseUri, const std::string &token,
                     RequestPort &port, Reporter &reporter) {
    Ending ending = Ending::Done;
    const bool completed = guarded(reporter, ending, [&] {
        checkExportTarget(path, "Devices List");
        StopGrace grace(port, reporter);
        reporter.progress("Export Devices List: waiting for the handset list");
        const CloudWaitResult sent = sendThroughPort(
            port, reporter,
            makeRequest(RequestCall::Post, handsetListTarget(devicesBaseUri, token), {}, port.settings()),
            "the handset list");
        const RequestOutcome &outcome = sent.outcome;
        if (const StopCause cause = sent.stopped ? sent.stop : reporter.stopRequested(); cause != StopCause::None) {
            ending = Ending::Stopped;
            reporter.console("The export stopped " + stoppedHow(cause) + "; nothing was written");
            return;
        }
        if (outcome.verdict == Verdict::NoResponse) {
            ending = Ending::Unreachable;
            throw OperationError("The handset list request got no response (" + outcome.reason +
                                 "); nothing was written");
        }
        if (sent.gaveUp)
            throw OperationError("The handset list request: " + keptAskingToWait(sent) + "; nothing was written");
        if (outcome.verdict == Verdict::NotUtf8)
            throw OperationError("The handset list is not valid UTF-8 text (" + outcome.reason +
                                 "); nothing was written");

        const std::string &responseText = outcome.text();
        const TokenProblem problem = tokenProblem(responseText);
        if (problem != TokenProblem::None) {
            ending = Ending::TokenRefused;
            reporter.progress("Export Devices List: the security token was refused");
            reporter.tokenRefused(problem);
            return;
        }
        // An error page is no handset list, whatever it holds: the earlier export stays as it is.
        if (outcome.verdict != Verdict::Accepted)
            throw OperationError("The handset list request was answered with status " +
                                 std::to_string(outcome.response->status) + ": " + bodyStart(responseText) +
                                 "; nothing was written");
        if (responseText.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
            throw OperationError("The handset list is empty; nothing was written");

        const SheetTable table = devicesTable(readHandsets(responseText));
        reporter.console("Handsets read: " + std::to_string(table.rowCount()));
        writeSheet(table, path, "Devices List");
        reporter.progress("Export Devices List: " + text::plural(table.rowCount(), "handset", "handsets") +
                          " written to " + path);
        reporter.succeeded(exportSuccessMessage(path), text::plural(table.rowCount(), "row", "rows") + " written.");
    });
    if (!completed)
        reporter.progress("Export Devices List: failed, see the console or info.log");
    return ending;
}

Ending exportUsers(const std::string &path, const std::string &baseUri, RequestPort &port, Reporter &reporter,
                   const UsersExportLimits &limits) {
    Ending ending = Ending::Done;
    const bool completed = guarded(reporter, ending, [&] {
        checkExportTarget(path, "Users List");
        // Each page's rows are written while the next page is on its way.
        UsersSheetWriter sheet(path);
        const UserPagesEnd end = readUserPages(
            baseUri, port, reporter, limits, {exportMembers(), exportPageCost}, "The users export", ending,
            [&](std::size_t users, std::size_t page) {
                reporter.progress("Export Users List: " + text::plural(users, "user", "users") + " read (page " +
                                  std::to_string(page) + ")");
            },
            [&](UsersPage page) { sheet.add(std::move(page)); });
        if (end.stop != StopCause::None) {
            ending = Ending::Stopped;
            reporter.console("The export stopped " + stoppedHow(end.stop) + "; nothing was written");
            return;
        }

        sheet.finish();
        reporter.progress("Export Users List: " + text::plural(end.users, "user", "users") + " written to " + path);
        if (end.complete)
            reporter.succeeded(exportSuccessMessage(path), text::plural(end.users, "row", "rows") + " written.");
    });
    if (!completed)
        reporter.progress("Export Users List: failed, see the console or info.log");
    return ending;
}

std::string previewPath(const BatchParameters &parameters, const std::string &logPath) {
    const std::string name = previewFileName(parameters);
    if (logPath.empty())
        return name;
    const std::filesystem::path folder = std::filesystem::u8path(logPath).parent_path();
    return folder.empty() ? name : (folder / std::filesystem::u8path(name)).u8string();
}

PreviewSummary previewOperation(const BatchParameters &parameters, const BatchFiles &files, RequestPort &port,
                                Reporter &reporter, const UsersExportLimits &limits) {
    PreviewSummary summary;
    summary.path = previewPath(parameters, files.logPath);
    const bool completed = guarded(reporter, summary.ending, [&] {
        const SheetTable sheet = readSheet(files.inputPath, parameters.inputSheet);
        port.startBatch();
        refuseFaultySheet(parameters, sheet, summary.ending);

        const std::unique_ptr<CloudUsers> found = readCloudUsers(files.baseUri, port, reporter, limits, summary.ending,
                                                                 "Preview", "The preview", "nothing was written");
        if (!found)
            return;
        const CloudUsers &cloud = *found;

        reporter.progress("Preview: comparing " + text::plural(sheet.rowCount(), "row", "rows") + " with " +
                          text::plural(cloud.size(), "user", "users"));
        summary.preview = previewBatch(parameters, sheet, cloud);
        writePreviewWorkbook(*summary.preview, summary.path);
        summary.written = true;
        const std::string counts = previewCountsText(*summary.preview);
        reporter.console("Preview: " + counts);
        reporter.progress("Preview: " + counts + ". Preview: " + summary.path);
        reporter.succeeded(exportSuccessMessage(summary.path), counts);
    });
    if (!completed)
        reporter.progress("Preview: failed, see the console or info.log");
    return summary;
}
