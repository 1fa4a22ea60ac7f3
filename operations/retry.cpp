// Sending again the rows of an earlier log workbook that did not succeed, and merging their outcomes back into it.
#include "operations/retry.h"

#include "operations/preview.h"
#include "text/counts.h"
#include "workbook/workbookerror.h"
#include "workbook/xlsxreader.h"
#include "workbook/xlsxwriter.h"

#include <algorithm>
#include <filesystem>
#include <memory>

namespace {

// The Status texts a log row may carry. The match below is exact, so "success", an empty cell or a
// text with a trailing space is no status and makes the whole log refused.
const char *const kStatuses[] = {"Success", "Failed", kNotSent};

bool isStatus(const std::string &text) {
    return std::find(std::begin(kStatuses), std::end(kStatuses), text) != std::end(kStatuses);
}

// "sheet rows 4, 7 and 9", at most ten of them.
std::string sheetRowsText(const std::vector<std::size_t> &sheetRows) {
    constexpr std::size_t kListed = 10;
    std::string list = sheetRows.size() == 1 ? "sheet row " : "sheet rows ";
    for (std::size_t i = 0; i < sheetRows.size() && i < kListed; ++i) {
        // " and " stands only before the true last row, so it appears in the loop only when
        // everything fits: 4, 7, 9 gives "sheet rows 4, 7 and 9". With twelve rows the ten listed
        // are joined by commas and the tail below adds " and 2 more".
        if (i > 0)
            list += i + 1 == sheetRows.size() ? " and " : ", ";
        list += std::to_string(sheetRows[i]);
    }
    if (sheetRows.size() > kListed)
        list += " and " + std::to_string(sheetRows.size() - kListed) + " more";
    return list;
}

// Whether the row sends a password: the log leaves every password out, so it must come from elsewhere.
bool sendsPassword(const BatchParameters &parameters, const SheetTable &log, std::size_t row) {
    // A created user needs a password in every row, an updated one only where IsIdpUser reads as
    // false, and a deletion in none. An update sheet without the column IsIdpUser therefore asks
    // for no password.
    switch (parameters.method) {
    case BatchMethod::Post:
        return true;
    case BatchMethod::Patch:
        return log.hasColumn("IsIdpUser") && log.cell("IsIdpUser", row).equalsFalse();
    case BatchMethod::Delete:
        break;
    }
    return false;
}

// Throws unless `input` holds the rows the log was made from: as many, and the same cells, row by row, in every
// column of the input but Password, Status and Message (a log may have been sorted or edited since).
void checkSameRows(const SheetTable &log, const SheetTable &input, const std::string &logPath,
                   const std::string &inputPath) {
    const std::string notMadeFrom = ": it is not the workbook " + logPath + " was made from. Nothing was sent";
    // The counts must agree before anything else, because the loop below uses one row index for
    // both sheets.
    if (input.rowCount() != log.rowCount())
        throw WorkbookError("The sheet " + input.sheetName() + " of " + inputPath + " holds " +
                            text::plural(input.rowCount(), "row", "rows") + " and the log " +
                            std::to_string(log.rowCount()) + notMadeFrom);
    // The columns are paired by name once, so they may stand in a different order in the two
    // sheets. The rows may not: row n of the input is held against row n of the log.
    std::vector<std::pair<std::size_t, std::size_t>> compared; // column in the input, column in the log
    for (std::size_t column = 0; column < input.columnNames().size(); ++column) {
        const std::string &name = input.columnNames()[column];
        if (name == "Status" || name == "Message")
            continue;
        // This check comes before Password is left out of the comparison, so an input with a
        // Password column passes only if the log has that column too. The constructor relies on it
        // to have a cell for each password it brings over.
        if (!log.hasColumn(name))
            throw WorkbookError("The log has no column \"" + name + "\", which " + inputPath + " has" + notMadeFrom);
        if (name != "Password")
            compared.emplace_back(column, log.columnIndex(name));
    }
    for (std::size_t row = 0; row < log.rowCount(); ++row) {
        const SheetTable::Row &in = input.rows()[row];
        const SheetTable::Row &logged = log.rows()[row];
        // Texts are compared, not cell types, and the first difference ends the check. A log
        // sorted after it was written fails here, which keeps a password from reaching another
        // user's row.
        for (const auto &[inColumn, logColumn] : compared)
            if (in[inColumn].cellText() != logged[logColumn].cellText())
                throw WorkbookError("Sheet row " + std::to_string(log.sheetRow(row)) + " of the log and sheet row " +
                                    std::to_string(input.sheetRow(row)) + " of " + inputPath +
                                    " differ in the column \"" + input.columnNames()[inColumn] + "\"" + notMadeFrom);
    }
}

// Reads a sheet of the log; what the reader finds wrong with it is named as the log's fault.
SheetTable readLogSheet(const std::string &logPath, const std::string &sheetName) {
    try {
        return readSheet(logPath, sheetName);
    } catch (const WorkbookError &error) {
        throw WorkbookError("The log workbook " + logPath + " cannot be read: " + error.what() + ". Nothing was sent");
    }
}

} // namespace

// Runs every check before it builds the rows to send, so an object exists only for a log that
// passed them all. Afterwards row i of m_rows is row m_positions[i] of m_log, and merged() relies
// on this pairing to put each outcome back in its place.
RetryRows::RetryRows(const BatchParameters &parameters, const std::string &logPath, const std::string &inputPath,
                     bool withPasswords)
    : m_sheetName(parameters.logSheet) {
    const std::string nothingSent = ". Nothing was sent";
    // With an error code the existence test reports a failed lookup as false instead of throwing a
    // filesystem error, so the caller sees a WorkbookError in that case too.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::u8path(logPath), error))
        throw WorkbookError("There is no log workbook " + logPath + " to retry: " + parameters.title + " writes it" +
                            nothingSent);

    // A log of another batch has another sheet; a sheet of anyone's own would be lost when the log is written back.
    std::vector<std::string> sheets;
    try {
        sheets = readSheetNames(logPath);
    } catch (const WorkbookError &readError) {
        throw WorkbookError("The log workbook " + logPath + " cannot be read: " + readError.what() + nothingSent);
    }
    if (std::find(sheets.begin(), sheets.end(), m_sheetName) == sheets.end()) {
        std::string names;
        for (const std::string &name : sheets)
            names += (names.empty() ? "\"" : ", \"") + name + "\"";
        throw WorkbookError(logPath + " is no log workbook of " + parameters.title + ": it has no sheet " +
                            m_sheetName + " (its sheets: " + (names.empty() ? "none" : names) + ")" + nothingSent);
    }
    // write() puts back only the batch's sheet and the Undo sheet, so these two are the only ones
    // a log may hold.
    for (const std::string &name : sheets)
        if (name != m_sheetName && name != kUndoSheet)
            throw WorkbookError(logPath + " holds the sheet \"" + name + "\" besides " + m_sheetName +
                                ", which writing the log back would lose: move it to a workbook of its own" +
                                nothingSent);

    m_log = readLogSheet(logPath, m_sheetName);
    for (const char *column : {"Status", "Message"})
        if (!m_log.hasColumn(column))
            throw WorkbookError(logPath + " is no log workbook: its sheet " + m_sheetName + " has no column " + column +
                                nothingSent);
    // The Undo sheet is optional. When present it is kept as read, for write() to put beside the
    // merged log.
    if (std::find(sheets.begin(), sheets.end(), kUndoSheet) != sheets.end())
        m_undo = readLogSheet(logPath, kUndoSheet);

    // Faults are gathered over the whole log and thrown together after the loop, so one run shows
    // every bad Status.
    std::vector<SheetFault> faults;
    std::vector<std::size_t> needPassword; // the sheet rows of the log
    const std::size_t status = m_log.columnIndex("Status");
    for (std::size_t row = 0; row < m_log.rowCount(); ++row) {
        const std::string text = m_log.rows()[row][status].cellText();
        if (!isStatus(text)) {
            // At most 60 bytes of the text are quoted. If a two-byte character fills bytes 59 and
            // 60, the cut at 60 falls on its second byte and moves back to 59, which drops the
            // character whole. A text of 60 bytes or fewer skips the loop and gets no dots.
            std::size_t cut = std::min<std::size_t>(text.size(), 60);
            while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                --cut; // never inside a UTF-8 sequence
            faults.push_back({m_log.sheetRow(row), "Status",
                              "\"" + text.substr(0, cut) + (cut < text.size() ? "...\"" : "\"") +
                                  " is none of \"Success\", \"Failed\" and \"Not sent\""});
            continue;
        }
        if (text == "Success")
            continue;
        // Failed and unsent rows are both taken, in the order of the log. Without withPasswords
        // they are still taken, but no input is asked for and their Password cells stay empty.
        m_positions.push_back(row);
        if (withPasswords && sendsPassword(parameters, m_log, row))
            needPassword.push_back(m_log.sheetRow(row));
    }
    if (!faults.empty())
        throw WorkbookError(logPath + " is no log workbook as " + parameters.title +
                            " writes it: " + text::plural(faults.size(), "row has", "rows have") +
                            " a Status it never writes" + faultList(faults) + "\nNothing was sent");

    // Stays empty when no row needs a password. The input path is then neither opened nor
    // compared, so a retry of deletions works without that workbook.
    std::optional<SheetTable> input;
    if (!needPassword.empty()) {
        const std::string rows = text::plural(needPassword.size(), "row", "rows");
        if (inputPath.empty())
            throw WorkbookError("The log leaves out the passwords, which its " + rows + " to send again need (" +
                                sheetRowsText(needPassword) +
                                "): name the workbook the log was made from, whose passwords they are" + nothingSent);
        // Compares the files rather than the spelling of their paths, so a relative path or a link
        // to the log is noticed too. If the comparison itself fails, for instance because the
        // input does not exist, it yields false and reading the sheet below reports the problem.
        std::error_code same;
        if (std::filesystem::equivalent(std::filesystem::u8path(inputPath), std::filesystem::u8path(logPath), same))
            throw WorkbookError("The log leaves out the passwords, which its " + rows + " to send again need, and " +
                                inputPath + " is the log itself: name the workbook the log was made from" +
                                nothingSent);
        try {
            input = readSheet(inputPath, parameters.inputSheet);
        } catch (const WorkbookError &readError) {
            throw WorkbookError(std::string(readError.what()) + ". The log leaves out the passwords, which its " +
                                rows + " to send again need, and only " + inputPath + " holds them" + nothingSent);
        }
        // Must come before any password is taken, since passwords are fetched below by the row
        // index of the log.
        checkSameRows(m_log, *input, logPath, inputPath);
        if (!input->hasColumn("Password"))
            throw WorkbookError("The sheet " + parameters.inputSheet + " of " + inputPath +
                                " has no column Password, which the " + rows + " to send again need" + nothingSent);
    }

    std::vector<SheetTable::Row> rows;
    std::vector<std::size_t> sheetRows;
    rows.reserve(m_positions.size());
    const std::optional<std::size_t> password =
        m_log.hasColumn("Password") ? std::optional<std::size_t>(m_log.columnIndex("Password")) : std::nullopt;
    // For a log of five rows whose second and fourth failed, m_positions is {1, 3} and two rows
    // are built. They keep the sheet row numbers of the log, so messages about them point to where
    // the user finds them.
    for (const std::size_t row : m_positions) {
        const SheetTable::Row &logged = m_log.rows()[row];
        rows.emplace_back(logged.begin(), logged.end());
        // Only a password from the input is ever sent; the log's cell is empty, or was typed in since.
        if (password)
            rows.back()[*password] =
                input && sendsPassword(parameters, m_log, row) ? input->cell("Password", row) : CellValue();
        sheetRows.push_back(m_log.sheetRow(row));
    }
    m_rows = SheetTable(m_log.columnNames(), std::move(rows), m_sheetName, std::move(sheetRows));
}

// Expects one status and one message per row of m_rows, in that order; messages must be at least
// as long as statuses, as it is indexed without a check of its own. Works on a copy, so the log as
// read stays unchanged.
SheetTable RetryRows::merged(const std::vector<std::string> &statuses, const std::vector<std::string> &messages) const {
    // The cells of the rows not sent stay as they were read, not as their texts (an empty one is no "nan").
    SheetTable log = m_log;
    const std::size_t statusColumn = log.columnIndex("Status"), messageColumn = log.columnIndex("Message");
    std::vector<CellValue> allStatuses, allMessages;
    for (const SheetTable::Row &row : log.rows()) {
        allStatuses.push_back(row[statusColumn]);
        allMessages.push_back(row[messageColumn]);
    }
    for (std::size_t at = 0; at < m_positions.size() && at < statuses.size(); ++at) {
        // A row that was again not sent keeps its earlier outcome. With positions {1, 3}, a
        // "Success" followed by a kNotSent changes row 1 of the log and leaves row 3 with its old
        // "Failed" and the message that explains it.
        if (statuses[at] == kNotSent)
            continue;
        allStatuses[m_positions[at]] = CellValue::fromText(statuses[at]);
        allMessages[m_positions[at]] = CellValue::fromText(messages[at]);
    }
    log.setColumn("Status", std::move(allStatuses));
    log.setColumn("Message", std::move(allMessages));
    // Blanks the whole column, one empty cell per row, so a password typed into the log is not
    // written back to disk.
    if (log.hasColumn("Password"))
        log.setColumn("Password", std::vector<CellValue>(log.rowCount()));
    return log;
}

// The Undo sheet goes back exactly as it was read; without one the log is written as a single
// sheet.
void RetryRows::write(const SheetTable &merged, const std::string &path) const {
    if (!m_undo)
        return writeSheet(merged, path, m_sheetName, logWorkbookOptions());
    writeSheets({{m_sheetName, &merged}, {kUndoSheet, &*m_undo}}, path, logWorkbookOptions());
}

BatchSummary retryBatch(const BatchParameters &parameters, const RetryFiles &files, RequestPort &port,
                        Reporter &reporter, std::optional<SheetTable> &table,
                        std::chrono::milliseconds answerAfterStop) {
    BatchSummary summary;
    std::shared_ptr<const RetryRows> retry;
    // The constructor runs inside the guard, so a refused log ends in the summary returned here
    // and no request goes out.
    if (!guarded(reporter, summary,
                 [&] { retry = std::make_shared<const RetryRows>(parameters, files.logPath, files.inputPath); })) {
        reporter.progress(parameters.title + ": failed, see the console or info.log");
        return summary;
    }
    const std::size_t count = retry->rows().rowCount();
    const std::string all = text::plural(retry->logRows(), "row", "rows");
    // Nothing to send is a normal end, not a failure: an empty log and one where all rows
    // succeeded get different texts, and both return before runBatch, leaving the table and the
    // log workbook untouched.
    if (count == 0) {
        const std::string done = retry->logRows() == 0
                                     ? "The log workbook " + files.logPath + " holds no rows; nothing was sent"
                                     : "Every row of " + files.logPath + " succeeded already; nothing was sent";
        reporter.console(done);
        reporter.progress(parameters.title + ": " + done);
        summary.message = done;
        summary.details = retry->logRows() == 0 ? "The sheet holds no rows." : all + " with the Status Success.";
        return summary;
    }
    reporter.console("Sending again " + text::plural(count, "row", "rows") + " of the " + all + " of " + files.logPath +
                     ": those whose Status is not Success");
    BatchFiles batch{files.inputPath, files.baseUri, files.logPath};
    // After this move retry is null, so the counts and texts that need it are worked out above.
    batch.retry = std::move(retry);
    return runBatch(parameters, batch, port, reporter, table, answerAfterStop);
}
