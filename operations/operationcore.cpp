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

// The log workbook could not be written; the record of the rows is elsewhere, and the closing message says where.
class LogRecordElsewhere : public WorkbookError {
public:
    LogRecordElsewhere(const std::string &what, std::string whereRecord)
        : WorkbookError(what), where(std::move(whereRecord)) {}
    std::string where;
};

} // namespace

bool guarded(Reporter &reporter, Outcome &outcome, const std::function<void()> &work) {
    try {
        work();
        return true;
    } catch (const std::exception &error) {
        if (outcome.ending == Ending::Done)
            outcome.ending = dynamic_cast<const WorkbookError *>(&error) ? Ending::WorkbookFailure : Ending::Failed;
        reporter.setRowSecrets({});
        reporter.console(error.what());
        reporter.errorRecord(error);
        const auto *elsewhere = dynamic_cast<const LogRecordElsewhere *>(&error);
        outcome.message = elsewhere ? std::string(kGeneralFailure) + "\n\n" + elsewhere->where : kGeneralFailure;
        outcome.details.clear();
        outcome.reason = error.what();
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

// "when the window was closed", "by a signal".
std::string stoppedHow(StopCause cause) {
    return cause == StopCause::Signal ? "by a signal" : "when the window was closed";
}

std::string notSentMessage(BatchStop stop, TokenProblem problem, StopCause cause, std::size_t sheetRow) {
    if (stop == BatchStop::Requested)
        return "Not sent: stopped " + stoppedHow(cause);
    std::string because;
    switch (stop) {
    case BatchStop::TokenRefused:
        because =
            problem == TokenProblem::Expired ? "the security token has expired" : "the security token was refused";
        break;
    case BatchStop::NotUtf8:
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
// pages that promise more; `result` ends as Unreachable for a page without response, as TokenRefused at a refused
// token.
UserPagesEnd readUserPages(const std::string &baseUri, RequestPort &port, Reporter &reporter,
                           const UsersExportLimits &limits, const PageUse &use, const std::string &what,
                           Outcome &result, const std::function<void(std::size_t users, std::size_t page)> &progress,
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
            result.ending = Ending::Unreachable;
            throw OperationError(pageName + " got no response (" + outcome.reason + "); nothing was written");
        }
        if (outcome.verdict == Verdict::NotUtf8)
            throw OperationError(pageName + " is not valid UTF-8 text (" + outcome.reason + "); nothing was written");

        end.problem = tokenProblem(outcome.text());
        if (end.problem != TokenProblem::None) {
            result.ending = Ending::TokenRefused;
            result.problem = end.problem;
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

} // namespace

std::unique_ptr<CloudUsers> readCloudUsers(const std::string &baseUri, RequestPort &port, Reporter &reporter,
                                           const UsersExportLimits &limits, Outcome &outcome, const std::string &title,
                                           const std::string &what, const std::string &nothing) {
    auto cloud = std::make_unique<CloudUsers>();
    PageWorker indexer([&cloud](UsersPage &page) {
        loadUsersPage(page);
        cloud->addAll(std::move(page.document["users"]));
    });
    const UserPagesEnd end = readUserPages(
        baseUri, port, reporter, limits, {cloudUserMembers(), previewPageCost}, what, outcome,
        [&](std::size_t users, std::size_t) {
            reporter.progress(title + ": reading the cloud's users: " + text::groupedNumber(users) + " so far");
        },
        [&](UsersPage page) { indexer.add(std::move(page)); });
    indexer.finish();
    if (end.stop != StopCause::None) {
        outcome.ending = Ending::Stopped;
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

// The end of a batch that sent something: the log workbook with every row's outcome, the status line and the closing
// outcome by how the batch stopped.
void finishBatch(const BatchParameters &parameters, const BatchFiles &files, SheetTable &sheet,
                 const std::string &logPath, const BatchRecord &record, const StopRules &rules,
                 const BatchPreview *before, Journal &journal, Reporter &reporter, BatchSummary &summary) {
    const BatchStop stop = rules.stop();
    std::string why;
    if (stop == BatchStop::NotUtf8)
        why = rowLabel(sheet, rules.stopRow()) + ": the response body is not valid UTF-8 text";
    else if (stop == BatchStop::Unreachable)
        why = "The service could not be reached for " + std::to_string(kUnreachableAfterRows) + " rows in a row (" +
              rules.whyUnreachable() + ")";
    if (stop == BatchStop::NotUtf8 || stop == BatchStop::Unreachable)
        reporter.console(why + "; the batch stopped");
    if (stop == BatchStop::Unreachable)
        summary.ending = Ending::Unreachable;

    makeLogTable(sheet, record.statuses(), record.messages());
    if (files.retry) // the outcomes go back into the log the rows came from
        sheet = files.retry->merged(record.statuses(), record.messages());
    try {
        if (files.retry)
            files.retry->write(sheet, logPath);
        else
            writeLogWorkbook(sheet, logPath, parameters.logSheet, record.statuses(), before, reporter);
    } catch (const WorkbookError &error) {
        summary.ending = Ending::WorkbookFailure;
        keepRecordElsewhere(sheet, logPath, error, reporter, summary, journal);
    }
    journal.remove();
    summary.logWritten = true;
    summary.file = logPath;
    reporter.progress(parameters.title + ": " + std::to_string(summary.succeeded) + " succeeded, " +
                      std::to_string(summary.failed) + " failed, " + std::to_string(summary.notSent) +
                      " not sent. Log: " + logPath);

    const std::string kept = "The log workbook " + logPath + " holds the rows sent";
    switch (stop) {
    case BatchStop::None:
        summary.message = logPath == parameters.logFile ? parameters.successMessage : exportSuccessMessage(logPath);
        summary.details = batchDetails(summary);
        break;
    case BatchStop::TokenRefused:
        summary.ending = Ending::TokenRefused;
        summary.problem = rules.problem();
        reporter.console(kept + "; the batch stopped because the token check refused the security token");
        break;
    case BatchStop::Requested:
        summary.ending = Ending::Stopped;
        reporter.console(kept + "; the batch stopped " + stoppedHow(rules.cause()));
        break;
    case BatchStop::NotUtf8:
    case BatchStop::Unreachable:
        reporter.console(kept);
        throw OperationError(why + ". " + kept + ".");
    }
}

// The rows of one batch on their way: which row goes next, the one place a row's request goes out, the one place a
// row's outcome is recorded, and what the answers and pauses the senders hand back do to the rules.
class BatchRun {
public:
    BatchRun(const BatchParameters &parameters, const SheetTable &sheet, std::string usersTarget, RequestPort &port,
             Reporter &reporter, BatchSummary &summary, SendPool &pool, const StopGrace &grace, Journal &journal)
        : m_parameters(parameters), m_sheet(sheet), m_usersTarget(std::move(usersTarget)), m_port(port),
          m_reporter(reporter), m_summary(summary), m_pool(pool), m_grace(grace), m_journal(journal),
          m_record(sheet.rowCount()), m_wentOut(sheet.rowCount(), false),
          m_limit(pool.places(), [] { return std::chrono::steady_clock::now(); }) {}

    StopRules rules;
    const BatchRecord &record() const { return m_record; }
    bool sentAny() const { return m_sentAny; }
    std::size_t underWay() const { return m_underWay.size(); }

    // The next row to go: a row whose user's earlier row has its outcome now, else the next row of the sheet whose
    // user has none under way or waiting. Its request is made with the settings of the moment.
    std::optional<std::pair<std::size_t, RowRequest>> nextRow() {
        if (const std::optional<std::size_t> ready = m_order.nextReady())
            return std::make_pair(*ready, makeRequest(*ready));
        while (m_next < m_sheet.rowCount()) {
            const std::size_t row = m_next++;
            RowRequest request = makeRequest(row);
            if (m_order.admit(row, text::caselessKey(request.userName)))
                return std::make_pair(row, std::move(request));
        }
        return std::nullopt;
    }

    // A row's request goes out.
    void send(std::size_t row, RowRequest request) {
        const std::size_t rowCount = m_sheet.rowCount();
        m_reporter.progress(m_parameters.title + ": row " + std::to_string(row + 1) + " of " +
                            std::to_string(rowCount) + " (" + std::to_string(m_record.succeeded()) + " succeeded, " +
                            std::to_string(m_record.failed()) + " failed)");
        m_reporter.setRowSecrets(request.secrets);
        for (const std::string &trace : request.traces)
            m_reporter.console(trace);
        m_sentAny = true;
        RowRequest &flying = m_underWay.emplace(row, std::move(request)).first->second;
        m_wentOut[row] = true;
        m_journal.sent(row);
        m_pool.start(row, flying, where(row), m_sheet.sheetRow(row));
    }

    // What a sender handed back; `seenStop` is the stop asked for while waiting for it, if one was.
    void take(const SendEvent &event, StopCause seenStop) {
        m_seenStop = seenStop;
        switch (event.kind) {
        case SendEvent::Kind::Paused:
            return paused(event);
        case SendEvent::Kind::NotSent: // stopped before its turn came: marked with the rest
            finish(event.row);
            return;
        case SendEvent::Kind::Answered:
            return answered(event);
        }
    }

    // Every row without an outcome once the batch has stopped: "Not sent", with the reason.
    void markNotSent() {
        std::optional<std::string> message;
        for (std::size_t row = 0; row < m_sheet.rowCount(); ++row) {
            if (m_record.settled(row))
                continue;
            if (!message)
                message =
                    notSentMessage(rules.stop(), rules.problem(), rules.cause(), m_sheet.sheetRow(rules.stopRow()));
            recordOutcome(row, makeRequest(row, RequestSettings{}).userName, kNotSent, *message, std::nullopt);
        }
    }

private:
    RowRequest makeRequest(std::size_t row, std::optional<RequestSettings> settings = std::nullopt) {
        return m_parameters.rowStep(RowCells(m_sheet, row), m_usersTarget, settings ? *settings : m_port.settings());
    }

    std::string where(std::size_t row) const {
        return "row " + text::groupedNumber(row + 1) + " of " + text::groupedNumber(m_sheet.rowCount());
    }

    // A row's outcome is recorded: the Status and Message of its log row, and the front end hears of it.
    void recordOutcome(std::size_t row, const std::string &user, std::string status, std::string message,
                       std::optional<long> httpStatus) {
        m_record.settle(row, std::move(status), std::move(message));
        // The journal holds the outcomes of rows that went out; the rest are "Not sent" in any case.
        if (m_wentOut[row])
            m_journal.outcome(row, m_record.statuses()[row], m_record.messages()[row]);
        m_summary.succeeded = m_record.succeeded();
        m_summary.failed = m_record.failed();
        m_summary.notSent = m_record.notSent();
        m_reporter.rowDone({m_sheet.sheetRow(row), user, m_record.statuses()[row], m_record.messages()[row], httpStatus,
                            m_sheet.rowCount()});
    }

    // The row is no longer under way; the next row of its user, if one waits, may go.
    RowRequest finish(std::size_t row) {
        RowRequest request = std::move(m_underWay.at(row));
        m_underWay.erase(row);
        m_order.done(text::caselessKey(request.userName));
        return request;
    }

    void paused(const SendEvent &event) {
        m_reporter.setRowSecrets(m_underWay.at(event.row).secrets);
        for (const std::string &line : event.traces) // the sends before the pause, whose answer is no failure
            m_reporter.console(line);
        reportPause(m_reporter, event.pause);
        if (m_pool.callerWaits()) {
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(event.pause.wait);
            if (const StopCause cause = m_reporter.waitUntil(until); cause != StopCause::None) {
                rules.requested(cause);
                m_pool.halt();
            } else {
                m_pool.resume(event.row);
            }
        }
        if (m_limit.askedToWait(event.sentAt)) {
            m_pool.setLimit(m_limit.limit());
            m_reporter.console("The cloud asked to wait: at most " + std::to_string(m_limit.limit()) +
                               " requests at once from now on");
        }
    }

    void answered(const SendEvent &event) {
        const CloudWaitResult &sent = event.result;
        const RequestOutcome &outcome = sent.outcome;
        if (!sent.gaveUp && !sent.stopped && outcome.response)
            m_limit.acted(event.sentAt, event.answeredAt);
        const RowRequest request = finish(event.row);
        m_reporter.setRowSecrets(request.secrets);
        reportSent({outcome, event.traces, event.reported}, m_reporter);
        const std::size_t row = event.row;
        if (sent.stopped) {
            // The cloud had not acted on the row when the stop came during its wait: it was not sent. Stopped for
            // another reason, it is marked with the rest.
            if (rules.stop() == BatchStop::None || rules.stop() == BatchStop::Requested) {
                rules.requested(sent.stop != StopCause::None ? sent.stop : m_seenStop);
                recordOutcome(row, request.userName, kNotSent,
                              "Not sent: stopped " + stoppedHow(rules.cause()) + " while the cloud asked to wait",
                              std::nullopt);
            }
            return;
        }
        if (!sent.gaveUp && m_limit.calmAnswer())
            m_pool.setLimit(m_limit.limit());
        // Given up after the stop, the request may have been acted on: never "Not sent".
        const bool givenUp = outcome.verdict == Verdict::NoResponse && m_grace.passed();
        std::string message = maskSecrets(givenUp       ? m_grace.givenUpMessage()
                                          : sent.gaveUp ? keptAskingToWait(sent)
                                                        : outcome.message(),
                                          secretVariants(messageSecrets(request)));
        recordOutcome(row, request.userName, outcome.status(), std::move(message),
                      outcome.response ? std::optional<long>(outcome.response->status) : std::nullopt);
        m_reporter.console("Row " + std::to_string(row + 1) + " of " + std::to_string(m_sheet.rowCount()) + ": " +
                           m_record.statuses()[row]);
        if (outcome.verdict == Verdict::Accepted || outcome.verdict == Verdict::Refused)
            if (m_parameters.traceResponse)
                m_reporter.console("Response: " + consoleBody(outcome.text(), outcome.response->bodyLeftOut));
        rules.answered(row, outcome);
    }

    const BatchParameters &m_parameters;
    const SheetTable &m_sheet;
    const std::string m_usersTarget;
    RequestPort &m_port;
    Reporter &m_reporter;
    BatchSummary &m_summary;
    SendPool &m_pool;
    const StopGrace &m_grace;
    Journal &m_journal;
    BatchRecord m_record;
    std::vector<bool> m_wentOut; // the rows whose request went out
    UserOrder m_order;
    SendLimit m_limit;
    std::unordered_map<std::size_t, RowRequest> m_underWay;
    std::size_t m_next = 0; // the next row not yet looked at
    bool m_sentAny = false;
    StopCause m_seenStop = StopCause::None;
};

} // namespace

std::string exportSuccessMessage(const std::string &path) {
    return "Operation Successful. Please refer " + path + " file for the details";
}

BatchSummary runBatch(const BatchParameters &parameters, const BatchFiles &files, RequestPort &port, Reporter &reporter,
                      std::optional<SheetTable> &table, std::chrono::milliseconds answerAfterStop) {
    BatchSummary summary;
    const std::string &title = parameters.title;
    const std::string &logPath = files.logPath.empty() ? parameters.logFile : files.logPath;
    const bool completed = guarded(reporter, summary, [&] {
        table.reset();
        table = files.retry      ? files.retry->rows()
                : files.prepared ? *files.prepared
                                 : readSheet(files.inputPath, parameters.inputSheet);
        port.startBatch();
        SheetTable &sheet = *table;

        // Nothing goes out unless every row can be sent and the log of what was sent can be written.
        refuseFaultySheet(parameters, sheet, summary.ending);
        try {
            checkWorkbookTarget(logPath);
        } catch (const WorkbookError &error) {
            throw WorkbookError(std::string(error.what()) + ". Nothing was sent: a batch starts only where its log "
                                                            "workbook can be written");
        }
        Journal journal;
        if (!files.withoutJournal)
            openBatchJournal(journal, parameters, files, logPath, sheet,
                             [&reporter](const std::string &line) { reporter.console(line); });

        // What the users are just before the batch, for the sheet that undoes it.
        std::optional<BatchPreview> before;
        if (files.undo) {
            const std::unique_ptr<CloudUsers> cloud =
                readCloudUsers(files.baseUri, port, reporter, UsersExportLimits{}, summary, title, "The batch",
                               "nothing was sent or written");
            if (!cloud)
                return;
            before = previewBatch(parameters, sheet, *cloud);
            // The pages are no rows of the batch.
            port.startBatch();
        }

        // Once a stop is asked for, the requests under way get a little longer for their answers (before the pool,
        // whose workers ask it, goes).
        StopGrace grace(port, reporter, answerAfterStop);
        SendPool pool(port, port.senders());
        BatchRun run(parameters, sheet, files.baseUri + "api/v1/users", port, reporter, summary, pool, grace, journal);
        StopCause cause = StopCause::None;
        for (;;) {
            while (!run.rules.stopped() && run.underWay() < pool.workers()) {
                auto next = run.nextRow();
                if (!next)
                    break;
                if ((cause = reporter.stopRequested()) != StopCause::None)
                    break;
                run.send(next->first, std::move(next->second));
            }
            if (cause != StopCause::None)
                run.rules.requested(cause);
            if (run.underWay() == 0)
                break;
            if (run.rules.stopped())
                pool.halt();
            const std::vector<SendEvent> events = pool.wait([&] {
                cause = reporter.stopRequested();
                grace.watch();
                return cause != StopCause::None;
            });
            for (const SendEvent &event : events)
                run.take(event, cause);
            if (cause != StopCause::None)
                run.rules.requested(cause);
            // The answers and pauses seen, their places go to the next rows, unless one of them stopped the batch.
            if (run.rules.stopped())
                pool.halt();
            for (const SendEvent &event : events)
                if (event.place)
                    pool.release(*event.place);
        }
        reporter.setRowSecrets({});
        const StopRules &rules = run.rules;
        if (rules.stop() == BatchStop::Requested && !run.sentAny()) { // stopped before the first request
            summary.ending = Ending::Stopped;
            return reporter.console("The batch stopped " + stoppedHow(rules.cause()) + "; nothing was sent or written");
        }
        // Rows never sent are in the log too, with the reason.
        run.markNotSent();
        finishBatch(parameters, files, sheet, logPath, run.record(), rules, before ? &*before : nullptr, journal,
                    reporter, summary);
    });
    if (!completed && !summary.logWritten)
        reporter.progress(title + ": failed, see the console or info.log");
    return summary;
}

Outcome exportDevices(const std::string &path, const std::string &devicesBaseUri, const std::string &token,
                      RequestPort &port, Reporter &reporter) {
    Outcome result;
    Ending &ending = result.ending;
    const bool completed = guarded(reporter, result, [&] {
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
            result.problem = problem;
            reporter.progress("Export Devices List: the security token was refused");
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
        result.file = path;
        result.message = exportSuccessMessage(path);
        result.details = text::plural(table.rowCount(), "row", "rows") + " written.";
    });
    if (!completed)
        reporter.progress("Export Devices List: failed, see the console or info.log");
    return result;
}

Outcome exportUsers(const std::string &path, const std::string &baseUri, RequestPort &port, Reporter &reporter,
                    const UsersExportLimits &limits) {
    Outcome result;
    Ending &ending = result.ending;
    const bool completed = guarded(reporter, result, [&] {
        checkExportTarget(path, "Users List");
        // Each page's rows are written while the next page is on its way.
        UsersSheetWriter sheet(path);
        const UserPagesEnd end = readUserPages(
            baseUri, port, reporter, limits, {exportMembers(), exportPageCost}, "The users export", result,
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
        result.file = path;
        reporter.progress("Export Users List: " + text::plural(end.users, "user", "users") + " written to " + path);
        if (end.complete) {
            result.message = exportSuccessMessage(path);
            result.details = text::plural(end.users, "row", "rows") + " written.";
        }
    });
    if (!completed)
        reporter.progress("Export Users List: failed, see the console or info.log");
    return result;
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
    const bool completed = guarded(reporter, summary, [&] {
        const SheetTable sheet = readSheet(files.inputPath, parameters.inputSheet);
        port.startBatch();
        refuseFaultySheet(parameters, sheet, summary.ending);

        const std::unique_ptr<CloudUsers> found = readCloudUsers(files.baseUri, port, reporter, limits, summary,
                                                                 "Preview", "The preview", "nothing was written");
        if (!found)
            return;
        const CloudUsers &cloud = *found;

        reporter.progress("Preview: comparing " + text::plural(sheet.rowCount(), "row", "rows") + " with " +
                          text::plural(cloud.size(), "user", "users"));
        summary.preview = previewBatch(parameters, sheet, cloud);
        writePreviewWorkbook(*summary.preview, summary.path);
        summary.written = true;
        summary.file = summary.path;
        const std::string counts = previewCountsText(*summary.preview);
        reporter.console("Preview: " + counts);
        reporter.progress("Preview: " + counts + ". Preview: " + summary.path);
        summary.message = exportSuccessMessage(summary.path);
        summary.details = counts;
    });
    if (!completed)
        reporter.progress("Preview: failed, see the console or info.log");
    return summary;
}
