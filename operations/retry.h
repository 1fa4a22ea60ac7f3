// Sending again the rows of an earlier log workbook that did not succeed, and putting their outcomes back into it.
#pragma once

#include "operations/operationcore.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What a retry reads and writes.
struct RetryFiles {
    std::string logPath;   // the earlier log workbook, written back in place
    std::string inputPath; // the workbook the log was made from: only it holds the passwords the log leaves out
    std::string baseUri;   // the REST base of the cloud
};

// The rows of an earlier log workbook that are sent again, read and checked before anything is sent.
class RetryRows {
public:
    // Reads the log workbook of the batch at logPath: its sheet named like the input sheet, with Status and
    // Message, a Status of "Success", "Failed" or "Not sent" in every row, and besides at most the sheet Undo. The
    // rows whose Status is not "Success" are sent again. Where one of them would send a password, which the log
    // leaves out, the passwords come from the input sheet at inputPath, which must hold the same rows (the same
    // count and the same cells in every column but Password, Status and Message). Throws WorkbookError, naming
    // the workbook and why, for anything else; then nothing may be sent. Without `withPasswords` (recover, which
    // sends nothing) the input is not read and the rows carry no password.
    RetryRows(const BatchParameters &parameters, const std::string &logPath, const std::string &inputPath,
              bool withPasswords = true);

    // The rows to send, in log order, each with its sheet row of the log.
    const SheetTable &rows() const { return m_rows; }
    std::size_t logRows() const { return m_log.rowCount(); }
    // The log's sheet as read.
    const SheetTable &log() const { return m_log; }

    // The log as read with the outcomes of the rows sent put in place of theirs (one status and message per row of
    // rows()); a row given "Not sent" was not sent this time and keeps its earlier outcome. Every other row stays
    // as it was read.
    SheetTable merged(const std::vector<std::string> &statuses, const std::vector<std::string> &messages) const;
    // Writes the merged log in place of the earlier one, with its sheet Undo, if it had one, as it was.
    void write(const SheetTable &merged, const std::string &path) const;

private:
    SheetTable m_log;
    std::optional<SheetTable> m_undo;
    SheetTable m_rows;
    std::vector<std::size_t> m_positions; // the log row of each row of m_rows
    std::string m_sheetName;
};

// `tessaron create --retry LOG.xlsx` and the window's Retry Rows That Did Not Succeed: reads the log (RetryRows),
// and sends its rows that did not succeed as runBatch sends a sheet, with the same check first; the log is written
// back once they are done, also after a stop or a failure on the way. A log whose rows all succeeded sends nothing
// and says so (Ending::Done, logWritten false). A log that cannot be used ends as WorkbookFailure, nothing sent.
BatchSummary retryBatch(const BatchParameters &parameters, const RetryFiles &files, RequestPort &port,
                        Reporter &reporter, std::optional<SheetTable> &table,
                        std::chrono::milliseconds answerAfterStop = kAnswerAfterStop);
