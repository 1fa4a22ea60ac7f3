// The operations' reporter for a terminal: progress on standard error, JSON lines on standard output, the console
// lines with --verbose, and the error log.
#pragma once

#include "operations/diagnostics.h"
#include "operations/outcome.h"
#include "operations/ports.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

struct OutputOptions {
    bool json = false;           // JSON lines on standard output
    bool quiet = false;          // no progress, no success message
    bool verbose = false;        // the console lines on standard error
    bool terminal = false;       // standard error is a terminal: progress updates one line in place
    bool sharedTerminal = false; // standard output is that same terminal: the progress line goes before a line there
};

class TerminalReporter : public Reporter {
public:
    // `title` names the operation in progress lines; `batch` makes the rows drive the progress line. `secrets` are
    // masked everywhere (token and proxy password).
    TerminalReporter(std::string title, bool batch, OutputOptions options, std::vector<std::string> secrets,
                     Diagnostics &diagnostics, std::ostream &out, std::ostream &err);

    void console(const std::string &line) override;
    void errorRecord(const std::exception &error) override;
    void setRowSecrets(std::vector<std::string> secrets) override;
    void progress(const std::string &text) override;
    StopCause stopRequested() override;
    bool stopUrgent() override;
    void rowDone(const RowReport &row) override;
    void pageDone(const PageReport &page) override;
    void paused(const CloudPause &pause, const std::string &status) override;

    // One JSON object on its own line on standard output, when JSON lines are on.
    void jsonLine(const nlohmann::ordered_json &object);
    // How the operation ended, for the closing message finish() writes: the success message and its details
    // (unless quiet), the token check's refusal, or what went wrong; nothing after a stop.
    void close(const Outcome &outcome);
    // A batch names its log workbook in its closing line when a row failed or was not sent.
    void setLogPath(std::string path) { m_logPath = std::move(path); }
    // Draws the progress line one last time as it stands, ends it, and writes the closing message: the success
    // message, what went wrong, or for a batch with rows that failed or were not sent, the counts (also when quiet).
    void finish();
    // A line for standard error, after the progress line is ended.
    void say(const std::string &line);
    // The counts of the rows reported so far: "3 succeeded, 1 failed" and ", 36 not sent" when there are such.
    std::string countsText() const;
    // The text of the last failure, secrets masked.
    const std::string &lastError() const { return m_lastError; }

private:
    void drawProgress(const std::string &line, bool force);
    void endProgressLine();
    // Masked, and each line's control characters written as escapes: nothing from a cell or a server steers the
    // terminal or starts a line of its own beyond the line breaks of the text.
    std::string shown(const std::string &text) const;

    std::string m_title;
    bool m_batch;
    OutputOptions m_options;
    std::vector<std::string> m_secrets;
    std::vector<std::string> m_masks;
    Diagnostics &m_diagnostics;
    std::ostream &m_out;
    std::ostream &m_err;

    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
    bool m_drawn = false;
    bool m_lineOpen = false;
    std::string m_lastLine;  // the progress as it stands, drawn or not
    std::string m_drawnLine; // the progress as last drawn
    std::string m_logPath;
    std::size_t m_succeeded = 0, m_failed = 0, m_notSent = 0;
    std::string m_lastError;
    std::vector<std::string> m_closing;
};
