// The terminal reporter: the progress line's last draw, lines cleared before standard output on the same terminal,
// escapes for every text from outside, and the closing line of a batch.
#include "cli/terminalreporter.h"

#include "operations/operationerror.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

const char kClear[] = "\r\x1b[K";

struct Screen {
    std::ostringstream out, err;
    std::ostringstream console, fallback;
    Diagnostics diagnostics{console, fallback};
};

OutputOptions onTerminal() {
    OutputOptions options;
    options.terminal = true;
    return options;
}

// What the progress line showed last: the text between the last "\r" and the "\x1b[K" that ends it.
std::string lastDrawn(const std::string &err) {
    const std::size_t end = err.rfind("\x1b[K");
    const std::size_t start = err.rfind('\r', end);
    return end == std::string::npos || start == std::string::npos ? "" : err.substr(start + 1, end - start - 1);
}

RowReport row(std::size_t n, const char *status, std::size_t rows) {
    return {n + 1, "user" + std::to_string(n) + "@example.com", status, status, 200, rows};
}

// However the draws were spaced, the line ends on the batch's or the export's end, on a terminal and off one.
TEST(TerminalReporter, TheProgressLineIsDrawnOnceMoreAtTheEnd) {
    Screen batchScreen;
    TerminalReporter batch("Create Users", true, onTerminal(), {}, batchScreen.diagnostics, batchScreen.out,
                           batchScreen.err);
    for (std::size_t n = 0; n < 1000; ++n)
        batch.rowDone(row(n, "Success", 1000));
    batch.finish();
    EXPECT_EQ(lastDrawn(batchScreen.err.str()).rfind("Create Users: 1000 of 1000 rows (1000 succeeded, 0 failed)", 0),
              0u)
        << batchScreen.err.str();
    EXPECT_EQ(batchScreen.err.str().back(), '\n');

    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal);
        Screen screen;
        OutputOptions options;
        options.terminal = terminal;
        TerminalReporter exporting("Export Users List", false, options, {}, screen.diagnostics, screen.out, screen.err);
        exporting.progress("Export Users List: 0 users read (page 1)");
        for (int page = 2; page <= 7; ++page)
            exporting.progress("Export Users List: " + std::to_string(50 * (page - 1)) + " users read (page " +
                               std::to_string(page) + ")");
        exporting.progress("Export Users List: 301 users written to users.xlsx");
        exporting.finish();
        const std::string err = screen.err.str();
        if (terminal) {
            EXPECT_EQ(lastDrawn(err), "Export Users List: 301 users written to users.xlsx") << err;
        } else {
            // Off a terminal a line comes every few seconds; the last one comes whenever the end does.
            EXPECT_EQ(err, "Export Users List: 301 users written to users.xlsx\n");
        }
    }

    // Quiet: no line at all.
    Screen quietScreen;
    OutputOptions quiet = onTerminal();
    quiet.quiet = true;
    TerminalReporter silent("Export Users List", false, quiet, {}, quietScreen.diagnostics, quietScreen.out,
                            quietScreen.err);
    silent.progress("Export Users List: 0 users read (page 1)");
    silent.finish();
    EXPECT_EQ(quietScreen.err.str(), "");
}

// On the same terminal, a JSON line never starts on the progress line: it is cleared first, and drawn again later.
TEST(TerminalReporter, TheProgressLineIsClearedBeforeALineOnTheSameTerminal) {
    Screen screen;
    OutputOptions options = onTerminal();
    options.json = true;
    options.sharedTerminal = true;
    TerminalReporter reporter("Create Users", true, options, {}, screen.diagnostics, screen.err, screen.err);
    reporter.rowDone(row(0, "Success", 2));
    reporter.rowDone(row(1, "Failed", 2));
    reporter.finish();
    const std::string err = screen.err.str();
    for (std::size_t at = err.find("{\"type\""); at != std::string::npos; at = err.find("{\"type\"", at + 1)) {
        SCOPED_TRACE(at);
        // At the start of a line: the first, after a line break, or right after the line was cleared.
        EXPECT_TRUE(at == 0 || err[at - 1] == '\n' || (at >= 4 && err.compare(at - 4, 4, kClear) == 0)) << err;
    }
    EXPECT_EQ(lastDrawn(err).rfind("Create Users: 2 of 2 rows (1 succeeded, 1 failed)", 0), 0u) << err;
}

// Texts from outside (a server's body in a failure, a cell in a fault list, a user name in a progress line) reach
// the terminal with their control characters written as escapes, one line per line of the text; secrets masked.
TEST(TerminalReporter, ControlCharactersAreWrittenAsEscapes) {
    Screen screen;
    TerminalReporter reporter("Create Users", true, onTerminal(), {"T0ken-Secret"}, screen.diagnostics, screen.out,
                              screen.err);
    const std::string hostile = "\x1b]0;owned\x07\x1b[2J\rOperation Successful\xc2\x9b T0ken-Secret";
    RowReport hostileRow = row(0, "Failed", 1);
    hostileRow.user = hostile;
    reporter.rowDone(hostileRow);
    reporter.say("tessaron: " + hostile);
    reporter.errorRecord(OperationError("Nothing was sent: the sheet CreateUser has 2 faults\nSheet row 3: " + hostile +
                                        "\nSheet row 4: fine"));
    Outcome failure;
    failure.ending = Ending::Failed;
    failure.message = "Error Occurred";
    reporter.close(failure);
    reporter.finish();
    std::string err = screen.err.str();
    EXPECT_NE(err.find("tessaron: \\x1b]0;owned\\x07\\x1b[2J\\rOperation Successful\\u009b ********\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\nSheet row 3: \\x1b]0;owned"), std::string::npos) << err;
    EXPECT_NE(err.find("\nSheet row 4: fine\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("T0ken-Secret"), std::string::npos) << err;
    // The reporter's own clearing and line ends are the only control sequences left.
    for (std::size_t at; (at = err.find(kClear)) != std::string::npos;)
        err.erase(at, sizeof kClear - 1);
    for (std::size_t at; (at = err.find("\x1b[K")) != std::string::npos;)
        err.erase(at, 3);
    for (const char c : err)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\r') << int(c) << " in " << err;
    EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos);
}

// How an operation ended decides its closing line: a stop and an ending without a word write none, a failure the
// last error record (else its message), a refused token the token check's text, a failure after a refused token the
// failure; the success message and its details unless quiet.
TEST(TerminalReporter, EachEndingClosesWithItsOwnLine) {
    const std::string general = "Error Occurred. Please refer console or info.log file for the details";
    const std::string success = "Operation Successful. Please refer x.xlsx file for the details";
    const struct Case {
        const char *name;
        Ending ending;
        std::string message, details;
        TokenProblem problem;
        const char *errorRecord; // recorded before the close
        bool quiet;
        std::string closing;
    } cases[] = {
        {"done", Ending::Done, success, "2 rows written.", TokenProblem::None, nullptr, false,
         success + "\n2 rows written.\n"},
        {"done, quiet", Ending::Done, success, "2 rows written.", TokenProblem::None, nullptr, true, ""},
        {"done saying nothing", Ending::Done, "", "", TokenProblem::None, nullptr, false, ""},
        {"stopped", Ending::Stopped, "", "", TokenProblem::None, nullptr, false, ""},
        {"token refused", Ending::TokenRefused, "", "", TokenProblem::Expired, nullptr, true,
         "tessaron: " + tokenProblemMessage(TokenProblem::Expired) + "\n"},
        {"token refused, then a failure", Ending::TokenRefused, general, "", TokenProblem::Rejected, "disk full", false,
         "tessaron: disk full\n"},
        {"sheet faults", Ending::SheetFaults, general, "", TokenProblem::None, "Nothing was sent: 2 faults", true,
         "tessaron: Nothing was sent: 2 faults\n"},
        {"unreachable", Ending::Unreachable, general, "", TokenProblem::None, "no response", false,
         "tessaron: no response\n"},
        {"workbook failure", Ending::WorkbookFailure, general, "", TokenProblem::None, "cannot write", false,
         "tessaron: cannot write\n"},
        {"refused to start", Ending::Failed, "x.xlsx is being written by process 4711", "", TokenProblem::None, nullptr,
         false, "tessaron: x.xlsx is being written by process 4711\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen;
        OutputOptions options;
        options.quiet = c.quiet;
        TerminalReporter reporter("Export Users List", false, options, {}, screen.diagnostics, screen.out, screen.err);
        if (c.errorRecord)
            reporter.errorRecord(OperationError(c.errorRecord));
        Outcome outcome;
        outcome.ending = c.ending;
        outcome.message = c.message;
        outcome.details = c.details;
        outcome.problem = c.problem;
        reporter.close(outcome);
        reporter.finish();
        EXPECT_EQ(screen.err.str(), c.closing);
    }
}

// A batch with a row that failed or was not sent closes with its counts and its log, also when quiet, never with the
// success message; one whose every row succeeded closes with the success message, and quietly with nothing.
TEST(TerminalReporter, ABatchClosesWithWhatHappened) {
    const struct {
        std::vector<const char *> statuses;
        bool quiet;
        std::string closing;
    } cases[] = {
        {{"Failed", "Failed", "Failed", "Failed"},
         false,
         "Finished: 0 succeeded, 4 failed. Log: Create User Log.xlsx\n"},
        {{"Success", "Failed", "Not sent"},
         true,
         "Finished: 1 succeeded, 1 failed, 1 not sent. Log: Create User Log.xlsx\n"},
        {{"Success", "Success"},
         false,
         "Operation Successful. Please refer Create User Log.xlsx file for the details\n"
         "2 rows succeeded, 0 failed.\n"},
        {{"Success", "Success"}, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.closing);
        Screen screen;
        OutputOptions options;
        options.quiet = c.quiet;
        TerminalReporter reporter("Create Users", true, options, {}, screen.diagnostics, screen.out, screen.err);
        reporter.setLogPath("Create User Log.xlsx");
        for (std::size_t n = 0; n < c.statuses.size(); ++n)
            reporter.rowDone(row(n, c.statuses[n], c.statuses.size()));
        Outcome done;
        done.message = "Operation Successful. Please refer Create User Log.xlsx file for the details";
        done.details = "2 rows succeeded, 0 failed.";
        reporter.close(done);
        reporter.finish();
        const std::string err = screen.err.str();
        // After the progress line's last draw, when not quiet.
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.closing.size())), c.closing) << err;
        EXPECT_EQ(c.quiet && c.closing.empty(), err.empty()) << err;
        if (c.statuses.front() != std::string("Success") || c.statuses.size() == 3) {
            EXPECT_EQ(err.find("Operation Successful"), std::string::npos) << err;
        }
    }
}

} // namespace
