// The operations' reporter for a terminal.
#include "cli/terminalreporter.h"

#include "platform/stopsignals.h"
#include "service/masking.h"

#include <cmath>
#include <cstdio>
#include <ostream>

namespace {

// Rounds before choosing the unit, so 59.6 seconds becomes 60 and prints as "1m00s", never "60s".
// From an hour up the seconds are dropped: 3725 gives "1h02m".
std::string duration(double seconds) {
    const long total = std::lround(seconds);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ldh%02ldm", total / 3600, total / 60 % 60);
    else if (total >= 60)
        std::snprintf(text, sizeof text, "%ldm%02lds", total / 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lds", total);
    return text;
}

} // namespace

// m_masks is built from the member m_secrets, since the parameter has been moved from by then;
// this relies on m_secrets being declared before m_masks, as m_start is before m_lastDraw. The
// diagnostics and both streams are held by reference and must outlive the reporter.
TerminalReporter::TerminalReporter(std::string title, bool batch, OutputOptions options,
                                   std::vector<std::string> secrets, Diagnostics &diagnostics, std::ostream &out,
                                   std::ostream &err)
    : m_title(std::move(title)), m_batch(batch), m_options(options), m_secrets(std::move(secrets)),
      m_masks(secretVariants(m_secrets)), m_diagnostics(diagnostics), m_out(out), m_err(err),
      m_start(std::chrono::steady_clock::now()), m_lastDraw(m_start) {
    m_diagnostics.setSecrets(m_masks);
}

// Masks the whole text before splitting it, so a secret that itself contains a line break can
// still match. Each piece is then escaped on its own and the breaks are put back between them.
std::string TerminalReporter::shown(const std::string &text) const {
    const std::string maskedText = maskSecrets(text, m_masks);
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t end = maskedText.find('\n', at);
        out += escapeControls(maskedText.substr(at, end - at));
        if (end == std::string::npos)
            return out;
        out += '\n';
        at = end + 1;
    }
}

// Returns to the first column and erases the line. m_lineOpen is set only when drawing on a
// terminal, so these control codes do not reach a redirected standard error.
void TerminalReporter::endProgressLine() {
    if (m_lineOpen) {
        m_err << "\r\x1b[K" << std::flush;
        m_lineOpen = false;
    }
}

void TerminalReporter::say(const std::string &line) {
    endProgressLine();
    m_err << shown(line) << std::endl;
}

void TerminalReporter::console(const std::string &line) {
    if (!m_options.verbose)
        return;
    endProgressLine();
    m_diagnostics.console(line);
}

void TerminalReporter::errorRecord(const std::exception &error) {
    endProgressLine(); // without an error log, the record goes to standard error
    m_diagnostics.errorRecord(error);
    // Masked now, with the row secrets in force at the failure; setRowSecrets() may have replaced
    // them by the time close() uses this text.
    m_lastError = maskSecrets(error.what(), m_masks);
}

// Replaces the previous row's secrets instead of adding to them: the list starts again from the
// run's own, so an empty argument leaves just those. Diagnostics gets the same list, to keep both
// outputs masked alike.
void TerminalReporter::setRowSecrets(std::vector<std::string> secrets) {
    std::vector<std::string> all = m_secrets;
    all.insert(all.end(), secrets.begin(), secrets.end());
    m_masks = secretVariants(all);
    m_diagnostics.setSecrets(m_masks);
}

void TerminalReporter::drawProgress(const std::string &line, bool force) {
    if (m_options.quiet)
        return;
    // Kept before the interval check, so that a line skipped below can still be drawn by finish().
    m_lastLine = line;
    const auto now = std::chrono::steady_clock::now();
    const auto every = m_options.terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
    // On a terminal the first line appears at once. Elsewhere even the first waits five seconds
    // from the start, because m_lastDraw begins as m_start, so a short run does not fill a log
    // with progress.
    if (!force && (m_drawn || !m_options.terminal) && now - m_lastDraw < every)
        return;
    m_lastDraw = now;
    m_drawn = true;
    m_drawnLine = line;
    if (m_options.terminal) {
        // Overwrites the old text and then clears what a longer one left behind. The control codes
        // stay outside escapeControls(), which is meant for the text alone.
        m_err << "\r" << escapeControls(maskSecrets(line, m_masks)) << "\x1b[K" << std::flush;
        m_lineOpen = true;
    } else {
        m_err << escapeControls(maskSecrets(line, m_masks)) << std::endl;
    }
}

void TerminalReporter::progress(const std::string &text) {
    if (!m_batch)
        drawProgress(text, false);
}

void TerminalReporter::rowDone(const RowReport &row) {
    // The conditional picks the counter itself and the increment applies to it. A status other
    // than "Success" or "Failed" counts as not sent.
    ++(row.status == "Success" ? m_succeeded : row.status == "Failed" ? m_failed : m_notSent);
    if (m_options.json) {
        nlohmann::ordered_json line = {{"type", "row"},
                                       {"sheetRow", row.sheetRow},
                                       {"user", maskSecrets(row.user, m_masks)},
                                       {"status", row.status},
                                       {"message", maskSecrets(row.message, m_masks)}};
        line["httpStatus"] = row.httpStatus ? nlohmann::ordered_json(*row.httpStatus) : nlohmann::ordered_json();
        jsonLine(line);
    }
    const std::size_t sent = m_succeeded + m_failed;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    std::string line = m_title + ": " + std::to_string(sent + m_notSent) + " of " + std::to_string(row.rowCount) +
                       " rows (" + std::to_string(m_succeeded) + " succeeded, " + std::to_string(m_failed) + " failed";
    if (m_notSent > 0)
        line += ", " + std::to_string(m_notSent) + " not sent";
    line += ")";
    // The estimate needs half a second of running and at least one sent row to divide by. With 40
    // of 100 rows sent in 20 seconds the rate is 2.0 and the 60 remaining give "30s left".
    if (elapsed > 0.5 && sent > 0 && m_notSent == 0) {
        const double rate = sent / elapsed;
        char rateText[32];
        std::snprintf(rateText, sizeof rateText, "%.1f", rate);
        line += ", " + std::string(rateText) + " rows/s, " + duration((row.rowCount - sent) / rate) + " left";
    }
    drawProgress(line, false);
}

void TerminalReporter::pageDone(const PageReport &page) {
    if (m_options.json)
        jsonLine({{"type", "page"},
                  {"page", page.page},
                  {"skip", page.skip},
                  {"users", page.users},
                  {"total", page.total},
                  {"truncated", page.truncated}});
}

void TerminalReporter::paused(const CloudPause &pause, const std::string &status) {
    if (m_options.json) {
        nlohmann::ordered_json line = {
            {"type", "pause"},
            {"where", pause.where},
            {"httpStatus", pause.status},
            {"send", pause.send},
            {"waitSeconds", double(pause.wait.count()) / 1000.0},
            {"resumeAt", std::chrono::duration_cast<std::chrono::seconds>(pause.resumeAt.time_since_epoch()).count()}};
        // Row 0 stands for a pause tied to no row and is written as null, so the key is present in
        // every pause object.
        line["sheetRow"] = pause.sheetRow != 0 ? nlohmann::ordered_json(pause.sheetRow) : nlohmann::ordered_json();
        jsonLine(line);
    }
    // Forced, so the pause shows at once even if a progress line was drawn a moment ago.
    drawProgress(status, true);
}

void TerminalReporter::jsonLine(const nlohmann::ordered_json &object) {
    if (!m_options.json)
        return;
    if (m_options.sharedTerminal)
        endProgressLine();
    // Without the replace handler, dump() throws on text that is not valid UTF-8. The flush lets a
    // program reading the output see each object as it happens.
    m_out << object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    m_out.flush();
}

std::string TerminalReporter::countsText() const {
    std::string counts = std::to_string(m_succeeded) + " succeeded, " + std::to_string(m_failed) + " failed";
    if (m_notSent > 0)
        counts += ", " + std::to_string(m_notSent) + " not sent";
    return counts;
}

// Only queues the closing text; finish() writes it below the last progress line. The log path is
// read here, so setLogPath() has to come first.
void TerminalReporter::close(const Outcome &outcome) {
    switch (closingOf(outcome)) {
    case Closing::None:
        return;
    case Closing::TokenRefused:
        m_closing.push_back("tessaron: " + tokenProblemMessage(outcome.problem));
        return;
    case Closing::Success:
        // The window's success dialog closes every batch; here that would call a batch with failed rows a success.
        if (m_batch && m_failed + m_notSent > 0) {
            m_closing.push_back("Finished: " + countsText() + (m_logPath.empty() ? "" : ". Log: " + m_logPath));
            return;
        }
        if (!m_options.quiet) {
            m_closing.push_back(outcome.message);
            m_closing.push_back(outcome.details);
        }
        return;
    case Closing::Failure:
        // The last recorded error is preferred to the outcome's message, which serves when nothing
        // was recorded.
        m_closing.push_back("tessaron: " + (m_lastError.empty() ? outcome.message : m_lastError));
        return;
    }
}

StopCause TerminalReporter::stopRequested() {
    return stopSignalled() ? StopCause::Signal : StopCause::None;
}

bool TerminalReporter::stopUrgent() {
    // The leading :: selects the free function; without it this method would call itself without
    // end.
    return ::stopUrgent();
}

void TerminalReporter::finish() {
    // The line shows the end, not where the last draw before it happened to be.
    if (!m_lastLine.empty() && m_lastLine != m_drawnLine)
        drawProgress(m_lastLine, true);
    // Ends the line with a break instead of erasing it as endProgressLine() does, so the final
    // progress stays visible above the closing message.
    if (m_lineOpen) {
        m_err << "\n";
        m_lineOpen = false;
    }
    for (const std::string &line : m_closing)
        m_err << shown(line) << "\n";
    m_closing.clear();
    m_err.flush();
}
