// The command-line program tessaron: argument parsing, the settings of the run, and one command over the operations.
#include "cli/tessaron.h"

#include "buildconfig.h"
#include "cli/clisettings.h"
#include "cli/requestport.h"
#include "cli/terminalreporter.h"
#include "operations/batchsteps.h"
#include "operations/diagnostics.h"
#include "operations/journal.h"
#include "operations/operationcore.h"
#include "operations/retry.h"
#include "operations/sync.h"
#include "operations/targetlock.h"
#include "platform/process.h"
#include "platform/processguard.h"
#include "platform/stopsignals.h"
#include "service/addressing.h"
#include "service/masking.h"
#include "settings/credentialstore.h"
#include "workbook/workbookerror.h"
#include "workbook/xlsxreader.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <set>

namespace {

// These numbers are the program's contract with scripts and are repeated in the text of
// kGeneralHelpAfterBatches, so the two must change together. A run stopped by a signal has no
// entry here: exitStatusFor takes its status from stoppedExitStatus().
enum ExitStatus {
    kExitDone = 0,
    kExitRowsFailed = 1,
    kExitUsage = 2,
    kExitSheetFaults = 3,
    kExitToken = 4,
    kExitUnreachable = 5,
    kExitWorkbook = 6,
};

const char kUsage[] = "Usage: tessaron COMMAND [OPTIONS] [ARGUMENTS]\n";

// Ends right after "Commands:" because generalHelp appends one line per batch kind there and then
// kGeneralHelpAfterBatches. The descriptions in both constants and in the generated lines start at
// column 28.
const char kGeneralHelp[] = R"(Usage: tessaron COMMAND [OPTIONS] [ARGUMENTS]

Creates, updates and deletes the user accounts of a Tessaron cloud from an xlsx
workbook, and exports its users and handsets, as the Tessaron Utility window does.

Commands:
)";

// The general help after the batch commands' lines.
const char kGeneralHelpAfterBatches[] = R"(  export-users OUT.xlsx     write every user of the cloud to OUT.xlsx
  export-devices OUT.xlsx   write every handset of the cloud to OUT.xlsx
  create|update|delete --preview BOOK.xlsx
                            compare the sheet with the cloud's users and write what the
                            batch would do to "Create User Preview.xlsx" (and so on);
                            change nothing
  create|update|delete --undo BOOK.xlsx
                            read the cloud's users first, run the batch, and add to its
                            log the sheet Undo that undoes the rows that succeeded
  create|update|delete --retry LOG.xlsx [BOOK.xlsx]
                            send again the rows of LOG.xlsx, an earlier log, whose Status
                            is not Success, and write their outcomes back into it; the
                            passwords, which a log leaves out, come from BOOK.xlsx
  sync ROSTER.xlsx          compare the sheet SyncUsers with the cloud's users and write
                            what keeping the cloud in step would do to "Sync User
                            Preview.xlsx"; with --apply, do it
  sync-undo LOG.xlsx        send the sheet Undo of a sync's log workbook
  check create|update|delete BOOK.xlsx
                            check a sheet as create, update or delete would; send nothing
  recover [FOLDER]          write the log of each batch that did not finish (killed, a
                            crash, a power loss) from its journal in FOLDER (default: here)
  config                    show every setting in force and where it came from

Run "tessaron COMMAND --help" for the options of a command.

  -h, --help                show this help
  --version                 show the version

Secrets never go on the command line: the token comes from TESSARON_TOKEN,
--token-stdin or the credential store, the proxy password from
TESSARON_PROXY_PASSWORD, --proxy-password-stdin or the credential store.

Exit status: 0 done, 1 rows failed or not sent, 2 wrong use, 3 the sheet failed
the check, 4 token refused or expired, 5 service not reached, 6 a workbook could
not be read or written; stopped by a signal, 128 and its number: 130 SIGINT,
143 SIGTERM, 129 SIGHUP, 131 SIGQUIT. See tessaron(1).
)";

// commandHelp adds this only for commands whose settings flag is set. The same flag makes
// runTessaron refuse these options elsewhere, so an option added here also belongs in
// settingsOptions there.
const char kSettingsHelp[] = R"(Settings (flags over environment over settings file over defaults):
  --cloud NAME              the Cloud URL, as the window takes it [TESSARON_CLOUD]
  --proxy HOST:PORT         send through this HTTP proxy [TESSARON_PROXY]
  --no-proxy                send directly, whatever the settings file says
  --proxy-user NAME         the proxy user name [TESSARON_PROXY_USER]
  --settings FILE           defaults from this AdminCreds.properties
                            [TESSARON_SETTINGS; default ./AdminCreds.properties if present]
  --token-stdin             read the security token as one line from standard input
                            [else TESSARON_TOKEN, else the credential store]
  --proxy-password-stdin    read the proxy password as one line from standard input
                            (after the token line) [else TESSARON_PROXY_PASSWORD, else the store]
  --no-store                never ask the credential store
)";

const char kOutputHelp[] = R"(Output:
  --error-log PATH          append error records here (default info.log)
  --json                    JSON lines on standard output
  -q, --quiet               no progress and no success message (one line still
                            when the exit status is not 0); -qv is -q -v
  -v, --verbose             the console lines (requests, answers) on standard error
  -h, --help                show this help
)";

// One row of the command table. The three flags steer two places that must agree: which option
// sections commandHelp prints, and which options runTessaron accepts or refuses for the command.
struct Command {
    const char *name;
    const char *arguments; // as shown in the usage line
    // Null for a batch command; commandSummary then builds the text from the batch kind of the
    // same name.
    const char *summary;
    bool settings; // takes the settings options
    bool log;      // takes --log, --jobs, --preview, --undo and --retry
    bool sync;     // takes --log, --jobs and the options of a sync
};

// Adding a row is not enough to add a command. In runTessaron a row without settings that is not
// "recover" ends in runCheck, and in runOperation a name that is neither a sync, a batch nor
// "export-users" runs the device export, so a new command needs its own branch as well.
const Command kCommands[] = {
    // The batch commands' summaries come from their kinds.
    {"create", "BOOK.xlsx", nullptr, true, true, false},
    {"update", "BOOK.xlsx", nullptr, true, true, false},
    {"delete", "BOOK.xlsx", nullptr, true, true, false},
    {"export-users", "OUT.xlsx", "Writes every user of the cloud to the sheet \"Users List\" of OUT.xlsx.", true, false,
     false},
    {"export-devices", "OUT.xlsx", "Writes every handset of the cloud to the sheet \"Devices List\" of OUT.xlsx.", true,
     false, false},
    {"sync", "ROSTER.xlsx",
     "Compares the sheet SyncUsers of ROSTER.xlsx (the columns of CreateUser, one row per\n"
     "user who should exist) with the cloud's users and writes what keeping the cloud in\n"
     "step would do to \"Sync User Preview.xlsx\" (beside --log PATH). With --apply it then\n"
     "creates, updates and removes as the preview says and writes \"Sync User Log.xlsx\".",
     true, false, true},
    {"sync-undo", "LOG.xlsx",
     "Sends the rows of the sheet Undo of a sync's log workbook (Action create, restore,\n"
     "enable or delete) and writes \"Sync Undo Log.xlsx\" (or --log PATH).",
     true, false, true},
    {"check", "create|update|delete BOOK.xlsx",
     "Checks the sheet of BOOK.xlsx as the operation would before sending, and lists\nevery fault. Nothing is "
     "sent. Exit status 0 when the sheet passes, 3 when it has faults.",
     false, false, false},
    {"recover", "[FOLDER]",
     "Writes the log workbook of every batch in FOLDER (default: the current folder) that did\n"
     "not finish, from the journal \".NAME.journal\" it left beside its log: rows with an\n"
     "outcome as recorded, rows sent without a recorded answer \"Failed\" (check those users\n"
     "in the cloud), the rest \"Not sent\". A retry's outcomes go back into the log it sent again;\n"
     "a sync's log is written from its journal alone, without the sheet Undo. The journal goes\n"
     "once its log is written; a damaged journal is kept. Exit status 0 when every log was\n"
     "written (or none was pending), 6 when not.",
     false, false, false},
    {"config", "",
     "Shows every setting in force and where it came from (flag, environment, settings\nfile, "
     "credential store, default), with the secrets masked.",
     true, false, false},
};

// Compares the whole name, case included. The pointer leads into the static table, so an
// Invocation can hold it for the rest of the run.
const Command *findCommand(const std::string &name) {
    for (const Command &command : kCommands)
        if (name == command.name)
            return &command;
    // Null tells runTessaron to answer with a usage error.
    return nullptr;
}

// The words of the text in lines of at most `width` characters (a longer word stands alone).
std::string wrapped(const std::string &text, std::size_t width) {
    // The result grows in one string, and lineStart is the index in it where the current line
    // begins. The current line holds something exactly when lines.size() > lineStart, which is how
    // the first word of a line is told from the later ones.
    std::string lines;
    std::size_t lineStart = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // For the last word find gives npos, and the minimum turns that into the end of the text.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, end - at);
        // The 1 is the space that would join the word to the line. With width 10, "alpha beta
        // gamma" first gives 5 + 1 + 4 = 10, which still fits, then 10 + 1 + 5 = 16, which puts
        // "gamma" on a new line. An empty line takes a word of whatever length, so an overlong
        // word cannot cause an endless run of breaks.
        if (lines.size() > lineStart && lines.size() - lineStart + 1 + word.size() > width) {
            lines += '\n';
            lineStart = lines.size();
        } else if (lines.size() > lineStart) {
            lines += ' ';
        }
        lines += word;
        // Steps over the space. After the last word this is one past the size, which ends the
        // loop.
        at = end + 1;
    }
    return lines;
}

// Joins the fixed opening, one generated line per batch kind and the fixed rest, so the batch
// commands are described from the same data that runs them.
std::string generalHelp() {
    std::string help = kGeneralHelp;
    for (const BatchKind *kind : batchKinds()) {
        std::string name = "  " + kind->command + " BOOK.xlsx";
        // Pads to the column where the fixed help lines begin their descriptions: "  create
        // BOOK.xlsx" has 18 characters and gets 10 spaces. A name of 28 characters or more still
        // gets one space, so it cannot run into its description.
        name.resize(std::max<std::size_t>(name.size() + 1, 28), ' ');
        help += name + kind->helpLine + " of the sheet " + kind->inputSheet + "\n";
    }
    return help + kGeneralHelpAfterBatches;
}

std::string commandSummary(const Command &command) {
    // A summary from the table is returned as it stands, with its own line breaks; only the
    // generated text below goes through wrapped.
    if (command.summary)
        return command.summary;
    // Dereferenced without a test, so every table row with a null summary must have a batch kind
    // of the same name.
    const BatchKind &kind = *batchKindOfCommand(command.name);
    return wrapped(kind.helpSummary + " of the sheet " + kind.inputSheet +
                       " of BOOK.xlsx and writes the log workbook \"" + kind.logFile +
                       "\" (or --log PATH). With --preview it changes nothing and writes \"" + kind.previewFile +
                       "\" instead.",
                   84);
}

// Puts the sections together in a fixed order: usage line, summary, batch or sync options,
// connection option, settings, output. Each optional section hangs on a flag of the command, and
// the output section is printed for all of them.
std::string commandHelp(const Command &command) {
    std::string help = std::string("Usage: tessaron ") + command.name + " [OPTIONS]" +
                       (*command.arguments ? std::string(" ") + command.arguments : std::string()) + "\n\n" +
                       commandSummary(command) + "\n\n";
    if (command.log)
        help += "  --log PATH                write the log workbook here\n"
                "  --jobs N                  send up to N requests at once, 1 to 16 (default 4)\n"
                "                            [TESSARON_JOBS]; two rows of one user never at once,\n"
                "                            the log stays in sheet order\n"
                "  --preview                 send no change: read the cloud's users (GET requests only),\n"
                "                            decide what each row would do and write the preview workbook\n"
                "                            (sheets Preview, Undo if all succeed, Read me) beside the log;\n"
                "                            the counts go to standard error, one JSON line per row with\n"
                "                            --json\n"
                "                            (the pages are read one at a time, whatever --jobs says)\n"
                "  --undo                    read the cloud's users first, as --preview does, then run the\n"
                "                            batch and add the sheet Undo to the log workbook: fed back to\n"
                "                            the opposite command it undoes the rows that succeeded\n"
                "  --retry LOG.xlsx          send again only the rows of LOG.xlsx, an earlier log of this\n"
                "                            command, whose Status is not Success, after the same check,\n"
                "                            and write LOG.xlsx back with their Status and Message; the\n"
                "                            rows that succeeded stay as they are. BOOK.xlsx, the workbook\n"
                "                            the log was made from, then gives the passwords, which the log\n"
                "                            leaves out: needed for create, and for the update rows that\n"
                "                            set one. A log whose rows all succeeded sends nothing\n\n";
    if (command.sync)
        help += "  --log PATH                write the log workbook here (the preview goes beside it)\n"
                "  --jobs N                  send up to N requests at once, 1 to 16 (default 4)\n"
                "                            [TESSARON_JOBS]\n"
                "  --absent keep|disable|delete\n"
                "                            what becomes of the cloud's users the roster lacks\n"
                "                            (default keep: listed, nothing done)\n"
                "  --apply                   after the preview, send the creates, then the updates,\n"
                "                            then the removals\n"
                "  --max-removals N          remove (disable or delete) at most N users unconfirmed\n"
                "                            (default the smaller of 50 and a tenth of the cloud's users)\n"
                "  --confirm-removals N      confirm that the sync removes N users; N must be the count\n"
                "                            the preview gives, else nothing is sent (exit status 2)\n\n";
    // config resolves the settings but sends no request, so the connection option is left out here
    // and refused for it in runTessaron.
    if (command.settings && std::string(command.name) != "config")
        help += "  --fresh-connections       open a new connection with a full TLS handshake for every\n"
                "                            request, as the window does (default: each sender keeps its\n"
                "                            connection for its next request)\n\n";
    if (command.settings)
        help += std::string(kSettingsHelp) + "\n";
    help += kOutputHelp;
    return help;
}

// Flags that would take a secret as their argument, and where that secret belongs instead.
const char *refusedSecretFlag(std::string name) {
    // The name is a copy, so it can be lowered in place and "--Token" is caught like "--token".
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are compared whole, not by prefix. That is why "token-stdin" and
    // "proxy-password-stdin", which carry no secret themselves, pass.
    static const std::set<std::string> token = {"token",     "security-token",  "securitytoken", "admin-token",
                                                "api-token", "admin-sec-token", "adminsectoken"};
    static const std::set<std::string> proxy = {"proxy-password", "proxypassword", "proxy-passwd", "proxy-pass",
                                                "proxy-pw"};
    // These names do not say which secret is meant, so the answer for them explains the ways for
    // both.
    static const std::set<std::string> any = {"password", "passwd", "pass", "pw", "secret"};
    if (token.count(name))
        return "Give the token through the environment variable TESSARON_TOKEN, as one line on standard input "
               "with --token-stdin, or from the credential store that the window uses";
    if (proxy.count(name))
        return "Give the proxy password through the environment variable TESSARON_PROXY_PASSWORD, as a line on "
               "standard input with --proxy-password-stdin, or from the credential store that the window uses";
    if (any.count(name))
        return "Give the token through TESSARON_TOKEN, --token-stdin or the credential store, and the proxy "
               "password through TESSARON_PROXY_PASSWORD, --proxy-password-stdin or the credential store";
    // Null means that the flag is not one of the refused names; runTessaron goes on to the next
    // argument.
    return nullptr;
}

// The exit status of an operation by how it ended; a batch that ran its course says whether a row failed or was
// not sent.
int exitStatusFor(const Outcome &outcome) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when an Ending is added. An ending without a case would fall through to the last return
    // and count as failed rows.
    switch (outcome.ending) {
    case Ending::Done:
        // Running to the end is not enough for status 0: a batch with 9 rows done and 1 failed, or
        // 1 not sent, ends with 1.
        return outcome.failed == 0 && outcome.notSent == 0 ? kExitDone : kExitRowsFailed;
    case Ending::TokenRefused:
        return kExitToken;
    case Ending::SheetFaults:
        return kExitSheetFaults;
    case Ending::Unreachable:
        return kExitUnreachable;
    case Ending::Stopped:
        // The status depends on the signal that stopped the run, so it is asked for here instead
        // of being a constant.
        return stoppedExitStatus();
    case Ending::WorkbookFailure:
        return kExitWorkbook;
    case Ending::Failed:
        break;
    }
    return kExitRowsFailed;
}

// Null for a name that is no batch command. runCheck uses that to reject a wrong operation, and
// runOperation to tell batches from syncs and exports.
const BatchParameters *batchFor(const std::string &operation) {
    return batchKindOfCommand(operation);
}

class NullBuffer : public std::streambuf {
protected:
    // No buffer area is set up, so characters arrive here and are dropped. Returning c reports
    // success; returning end-of-file would put the stream using this buffer into a failed state.
    int overflow(int c) override { return c; }
};

// The parsed command line as runTessaron hands it on, filled once the checks on which options suit
// the command have passed. The functions that run a command read it and do not change it.
struct Invocation {
    const Command *command = nullptr;
    QStringList arguments; // the positional arguments after the command
    // The flags as typed, not yet combined with the environment, the settings file or the store.
    // resolveSettings does that and yields the RunSettings that count.
    CommandLineSettings settings;
    // Empty when --log was not given; the default name is then chosen by command.
    std::string logPath;
    bool preview = false;          // --preview: send no change, write the preview workbook
    bool undo = false;             // --undo: read the users first, write the log's Undo sheet
    std::string retryLog;          // --retry LOG.xlsx: send again the rows of that log that did not succeed
    bool freshConnections = false; // --fresh-connections: a new connection for every request
    SyncOptions sync;
    OutputOptions output;
};

// A whole number of an option, within 0 to 10,000,000.
std::optional<std::size_t> countOption(const std::string &text) {
    // Requiring digits alone matters because std::stoul would also take leading blanks and a sign,
    // and would wrap "-1" to a huge number. With at most eight characters the largest value is
    // 99999999, which cannot overflow it. Leading zeros count towards the eight, so "000000005" is
    // refused.
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<std::size_t>(std::stoul(text));
}

// A text for the terminal: its control characters (from an argument, a file, a server) written as escapes.
std::string shown(const std::string &text) {
    return escapeControls(text);
}

// Returns the status as well as printing, so that callers can write "return usage(...)". The
// message is escaped because it often quotes an argument. It goes to standard error, which keeps
// standard output free for JSON lines.
int usage(const std::string &message) {
    std::cerr << "tessaron: " << shown(message) << "\n"
              << kUsage << "Run \"tessaron --help\" for the commands." << std::endl;
    return kExitUsage;
}

// Reads the sheet and checks it with checkSheet, without creating a request port, so it needs
// neither cloud nor token.
int runCheck(const Invocation &call) {
    // The lookup is tested here because the next line dereferences it. Two arguments are needed:
    // the operation and then the workbook.
    if (call.arguments.size() != 2 || !batchFor(call.arguments[0].toStdString()))
        return usage("check needs an operation (create, update or delete) and a workbook");
    const BatchParameters &parameters = *batchFor(call.arguments[0].toStdString());
    const std::string book = call.arguments[1].toStdString();
    // The buffer is declared before the stream, and the stream before the diagnostics and the
    // reporter. Objects are destroyed in reverse order, so each one outlives those that refer to
    // it.
    NullBuffer nothing;
    std::ostream none(&nothing);
    Diagnostics diagnostics(none, none);
    TerminalReporter reporter("Check", false, call.output, {}, diagnostics, std::cout, std::cerr);
    std::size_t rows = 0;
    std::vector<SheetFault> faults;
    // Reading and checking share one handler: an exception from either ends with status 6. Faults
    // in the sheet are not exceptions; they come back in the list.
    try {
        const SheetTable sheet = readSheet(book, parameters.inputSheet);
        rows = sheet.rowCount();
        faults = checkSheet(parameters, sheet);
    } catch (const std::exception &error) {
        std::cerr << "tessaron: " << shown(error.what()) << std::endl;
        // The failure gets a summary record too, so a reader of the JSON lines finds an exit code
        // on this path as on the normal one.
        reporter.jsonLine({{"type", "summary"}, {"command", "check"}, {"exitCode", kExitWorkbook}});
        return kExitWorkbook;
    }
    for (const SheetFault &fault : faults) {
        if (call.output.json) {
            reporter.jsonLine(
                {{"type", "fault"}, {"sheetRow", fault.sheetRow}, {"column", fault.column}, {"reason", fault.reason}});
        } else {
            // faultList formats a whole list. Here it is called with one fault at a time, its
            // leading character is cut off, and the line end is added by this statement.
            std::cout << shown(faultList({fault}).substr(1)) << "\n";
        }
    }
    const int status = faults.empty() ? kExitDone : kExitSheetFaults;
    // Goes out with or without faults, after the fault records, and carries the same status that
    // the function returns.
    reporter.jsonLine({{"type", "summary"},
                       {"command", "check"},
                       {"sheet", parameters.inputSheet},
                       {"rows", rows},
                       {"faults", faults.size()},
                       {"exitCode", status}});
    // --quiet silences only the success message. With faults the status is 3, and the one line
    // promised by the help is still written.
    if (!call.output.quiet || !faults.empty())
        std::cerr << (faults.empty() ? "The sheet " + parameters.inputSheet + " passed the check: " +
                                           std::to_string(rows) + (rows == 1 ? " row" : " rows") + " would be sent"
                                     : "The sheet " + parameters.inputSheet + " has " + std::to_string(faults.size()) +
                                           (faults.size() == 1 ? " fault" : " faults") + "; nothing would be sent")
                  << std::endl;
    return status;
}

// Shows whether a secret is set and nothing more: the mask is the same constant for each, so not
// even the length can be read from it.
std::string shownSecret(const Setting &setting) {
    return setting.value.empty() ? "(none)" : kSecretMask;
}

// Prints the resolved settings and sends nothing. The order of the table is the order of the
// output in both formats.
int runConfig(const Invocation &call, const RunSettings &run) {
    const std::pair<const char *, const Setting *> rows[] = {
        {"settings", &run.settingsFile}, {"cloud", &run.cloud}, {"proxy", &run.proxy},
        {"proxy-user", &run.proxyUser},  {"token", &run.token}, {"proxy-password", &run.proxyPassword},
        {"error-log", &run.errorLog},    {"jobs", &run.jobs},
    };
    // The ordered variant keeps the keys in the order they are inserted; plain nlohmann::json
    // would sort them by name.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto &[name, setting] : rows) {
        // Secrets are recognised by the address of their field in run, so the table must point
        // into run and not to copies. A new secret setting has to be added to this test, or its
        // value would be printed in full.
        const bool secret = setting == &run.token || setting == &run.proxyPassword;
        const std::string value = secret ? shownSecret(*setting) : setting->value.empty() ? "(none)" : setting->value;
        if (call.output.json) {
            // An unset ordinary setting becomes null, while a secret is always a text: without a
            // proxy the value is null, without a token it is "(none)".
            json[name] = {
                {"value", secret || !setting->value.empty() ? nlohmann::ordered_json(value) : nlohmann::ordered_json()},
                {"source", describeSource(*setting)}};
        } else {
            std::string padded = name;
            // resize also cuts, so a name must stay shorter than 16 characters; the longest,
            // "proxy-password", has 14. The label "service base" below is padded by hand to the
            // same column.
            padded.resize(16, ' ');
            std::cout << padded << shown(value) << "  (" << shown(describeSource(*setting)) << ")\n";
        }
    }
    // The address is derived only when a cloud is set. The empty text then stands for "no cloud"
    // and becomes null in JSON.
    const std::string rest = run.cloud.value.empty() ? "" : baseUri(run.cloud.value, buildconfig::serviceDomain);
    if (call.output.json) {
        json["serviceBase"] = rest.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(rest);
        // The -1 keeps the object on one line. By default dump throws on bytes that are not valid
        // UTF-8, which a setting from a file or the environment may contain; the replace handler
        // writes a replacement character for them instead.
        std::cout << json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
    } else {
        std::cout << "service base    " << (rest.empty() ? "(no cloud)" : shown(rest)) << "\n";
    }
    return kExitDone;
}

// Writes the log of each pending journal in the folder; one that belongs to a batch still running (its log locked)
// is left alone.
int runRecover(const Invocation &call) {
    if (call.arguments.size() > 1)
        return usage("recover takes at most one folder");
    const std::string folder = call.arguments.isEmpty() ? "." : call.arguments[0].toStdString();
    // With an error_code the call does not throw. A path that cannot be examined gives false and
    // is reported like one that is no folder. u8path matches the UTF-8 that toStdString produced.
    std::error_code ignored;
    if (!std::filesystem::is_directory(std::filesystem::u8path(folder), ignored))
        return usage("recover: " + folder + " is no folder");
    const std::vector<std::string> journals = findJournals(folder);
    if (journals.empty() && !call.output.quiet)
        std::cerr << "tessaron: no journal in " << shown(folder) << "; no batch is waiting for its log" << std::endl;
    // Starts as done and is only ever raised to 6, so one journal that could not be finished
    // decides the status whatever the later ones do. With no journal the loop does not run and the
    // status stays 0.
    int status = kExitDone;
    for (const std::string &path : journals) {
        // The try stands inside the loop so that a journal that cannot be recovered is reported
        // and the next one still gets its turn.
        try {
            const Recovery recovery = recoverJournal(path);
            if (recovery.outcome == Recovery::Outcome::Running) {
                std::cerr << "tessaron: " << shown(recovery.text) << " Its journal " << shown(path)
                          << " belongs to that batch and is left as it is." << std::endl;
                // A running batch is not an error in itself, but its log was not written by this
                // call, and status 0 would promise that every log was.
                status = kExitWorkbook;
            } else if (recovery.outcome == Recovery::Outcome::Written && !call.output.quiet) {
                std::cerr << "tessaron: " << shown(recovery.journal.logPath)
                          << " written from its journal: " << shown(recovery.text) << std::endl;
            }
        } catch (const std::exception &error) {
            std::cerr << "tessaron: " << shown(error.what()) << std::endl;
            status = kExitWorkbook;
        }
    }
    return status;
}

// Finds the file to write, locks it, checks for an unfinished batch, and only then sets up
// reporter and port and runs one of four branches: sync, preview, batch or export. Each branch
// sets the status, closes and finishes the reporter, and adds its own keys to the summary, which
// goes out last.
int runOperation(const Invocation &call, const RunSettings &run, const CliParts &parts) {
    const std::string name = call.command->name;
    // Missing cloud or token is refused here and not while the settings are resolved, because
    // config has to be able to show them as "(none)".
    if (run.cloud.value.empty())
        return usage("no Cloud URL: give --cloud NAME, set TESSARON_CLOUD, or keep cloud.url in the settings file");
    if (run.token.value.empty())
        return usage("no security token: set TESSARON_TOKEN, give it on standard input with --token-stdin, or "
                     "store it in the credential store from the window");
    // Empty only for a retry without BOOK.xlsx; for the other commands runTessaron has insisted on
    // exactly one path.
    const std::string path = call.arguments.isEmpty() ? std::string() : call.arguments[0].toStdString();
    const BatchParameters *batch = batchFor(name);
    const bool sync = call.command->sync;
    // The one file this run locks and names in its messages. For a sync it is the log, even when
    // only the preview is written. For a batch, --retry comes before --preview and --preview
    // before --log: "create --retry old.xlsx" gives old.xlsx, "create --preview --log x.xlsx"
    // gives what previewPath makes of x.xlsx. For an export it is the output workbook.
    const std::string target =
        sync    ? (call.logPath.empty() ? (name == "sync" ? kSyncLogFile : "Sync Undo Log.xlsx") : call.logPath)
        : batch ? !call.retryLog.empty() ? call.retryLog
                  : call.preview         ? previewPath(*batch, call.logPath)
                  : call.logPath.empty() ? batch->logFile
                                         : call.logPath
                : path;

    std::string refusal;
    // The lock object lives until the function returns and so covers the whole run. In a narrower
    // scope it would be gone before the operation writes.
    const std::optional<TargetLock> lock = lockForWriting(target, refusal);
    if (!lock) {
        std::cerr << "tessaron: " << shown(refusal) << std::endl;
        return kExitWorkbook;
    }
    // The log of an earlier batch that did not finish comes first: a new batch would replace its record.
    const bool writesLog = (batch && !call.preview) || (sync && (name != "sync" || call.sync.apply));
    // Asked after the lock is held, so a second run on the same target that takes the lock cannot
    // slip in between the question and the batch. Previews, exports and a sync without --apply
    // write no log and go ahead even when a journal is waiting.
    if (writesLog && journalPending(target)) {
        std::cerr << "tessaron: a batch before this one did not finish: its journal " << shown(journalPath(target))
                  << " is still there, and " << shown(target)
                  << " does not hold its rows yet. Run \"tessaron recover\" in that folder first; nothing was sent."
                  << std::endl;
        return kExitWorkbook;
    }

    NullBuffer nothing;
    std::ostream none(&nothing);
    // The first stream takes the console lines, which are discarded unless --verbose is given; the
    // second is standard error in both cases.
    Diagnostics diagnostics(call.output.verbose ? std::cerr : none, std::cerr);
    // What the reporter is told to treat as secret. The token is known to be set at this point,
    // whereas a proxy password is optional and is added only when there is one.
    std::vector<std::string> secrets = {run.token.value};
    if (!run.proxyPassword.value.empty())
        secrets.push_back(run.proxyPassword.value);
    // The order of the tests matters: a preview is also a batch, so it must be asked for before
    // the batch's own title is taken.
    const std::string title = name == "sync"           ? "Sync Users"
                              : name == "sync-undo"    ? "Undo Sync Users"
                              : batch && call.preview  ? "Preview"
                              : batch                  ? batch->title
                              : name == "export-users" ? "Export Users List"
                                                       : "Export Devices List";
    TerminalReporter reporter(title, (batch != nullptr && !call.preview) || sync, call.output, secrets, diagnostics,
                              std::cout, std::cerr);
    reporter.setLogPath(target);
    // A log that cannot be used does not end the run. The returned reason is shown and the work
    // continues.
    if (auto why = diagnostics.ensureErrorLog(run.errorLog.value))
        reporter.say(*why + "; error records go to standard error");

    RequestSettings requestSettings;
    requestSettings.token = run.token.value;
    requestSettings.proxy = run.proxySettings();
    requestSettings.cloudUrl = run.cloud.value;
    // Only a batch sends several requests at once; the exports and the preview read one page at a time.
    CliRequestPort port(parts.clientOptions, std::move(requestSettings), reporter,
                        (batch && !call.preview) || sync ? run.jobCount() : 1,
                        call.freshConnections ? Connections::Fresh : Connections::Kept);
    // Installed before the first request goes out, so that a stop during the operation can come
    // back as Ending::Stopped, which every branch below handles.
    installStopSignals();

    // Each branch adds the keys that fit its command, and exitCode follows at the end. The order
    // of insertion is the order in the output.
    nlohmann::ordered_json summary = {{"type", "summary"}, {"command", name}};
    int status = kExitDone;
    if (sync) {
        // The sync gets --log just as it was given, possibly empty, because it also places its
        // preview by it. The batch branch below passes the resolved target instead.
        const BatchFiles files{path, baseUri(run.cloud.value, buildconfig::serviceDomain), call.logPath};
        const SyncSummary result = name == "sync" ? syncUsers(files, call.sync, port, reporter)
                                                  : runSyncUndo(files, call.sync, port, reporter);
        status = exitStatusFor(result);
        // A refused sync, such as one that would remove more users than confirmed, counts as wrong
        // use. This comes after exitStatusFor because it overrides the status of the ending.
        if (!result.refused.empty())
            status = kExitUsage;
        reporter.close(result);
        reporter.finish();
        if (result.ending == Ending::Stopped)
            reporter.say(result.batch.logWritten ? "tessaron: stopped by a signal. Log: " + target
                                                 : "tessaron: stopped by a signal; nothing was sent");
        // The plan is missing when the sync ended before it could compare, and the summary then
        // has no counts.
        if (result.plan) {
            // A row number of 0 means that the plan's row has no line in the sheet; it is written
            // as null so that nobody looks for a row 0.
            for (const SyncRow &row : result.plan->rows)
                reporter.jsonLine({{"type", "sync"},
                                   {"sheetRow", row.sheetRow ? nlohmann::ordered_json(row.sheetRow) : nullptr},
                                   {"user", row.user},
                                   {"action", syncActionText(row.action)},
                                   {"changes", row.changes}});
            const SyncCounts &counts = result.plan->counts;
            summary["counts"] = {{"create", counts.create},         {"update", counts.update},
                                 {"leaveAlone", counts.leaveAlone}, {"keep", counts.keep},
                                 {"disable", counts.disable},       {"delete", counts.remove},
                                 {"notChanged", counts.notChanged}};
            summary["countsText"] = syncCountsText(*result.plan);
            // The preview alone said them with its success line.
            if ((result.applied || !result.refused.empty()) && !call.output.json && !call.output.quiet)
                reporter.say("Sync Users: " + syncCountsText(*result.plan) + ". Preview: " + result.previewPath);
        }
        // For sync the key is present even when no preview was written, with null as its value.
        // sync-undo makes no preview and leaves the key out.
        if (name == "sync")
            summary["preview"] =
                result.previewWritten ? nlohmann::ordered_json(result.previewPath) : nlohmann::ordered_json();
        // The outcome keys appear only when something was applied, so a reader can tell "preview
        // only" from "applied with 0 failures".
        if (result.applied) {
            summary["succeeded"] = result.batch.succeeded;
            summary["failed"] = result.batch.failed;
            summary["notSent"] = result.batch.notSent;
            summary["log"] = result.batch.logWritten ? nlohmann::ordered_json(target) : nlohmann::ordered_json();
        }
        if (!result.refused.empty())
            summary["refused"] = result.refused;
    } else if (batch && call.preview) {
        // previewOperation is given --log, not the target, and works out the preview's path
        // itself. That must be the path previewPath gave above, since the lock was taken on it and
        // the summary reports it as written.
        const PreviewSummary result = previewOperation(
            *batch, {path, baseUri(run.cloud.value, buildconfig::serviceDomain), call.logPath}, port, reporter);
        status = exitStatusFor(result);
        reporter.close(result);
        reporter.finish();
        if (result.ending == Ending::Stopped)
            reporter.say("tessaron: stopped by a signal; nothing was written");
        if (result.preview) {
            for (const PreviewRow &row : result.preview->rows) {
                nlohmann::ordered_json line = {{"type", "preview"},
                                               {"sheetRow", row.sheetRow},
                                               {"user", row.user},
                                               {"action", actionText(row.action)},
                                               {"changes", row.changes}};
                // Left out when 0, so the mere presence of the key marks a row that repeats an
                // earlier one.
                if (row.repeatsSheetRow)
                    line["repeatsSheetRow"] = row.repeatsSheetRow;
                reporter.jsonLine(line);
            }
            const PreviewCounts &counts = result.preview->counts;
            summary["counts"] = {{"create", counts.create},
                                 {"existsAlready", counts.existsAlready},
                                 {"update", counts.update},
                                 {"changedFields", counts.changedFields},
                                 {"noVisibleChange", counts.noVisibleChange},
                                 {"notFound", counts.notFound},
                                 {"delete", counts.remove},
                                 {"repeated", counts.repeated}};
            summary["countsText"] = previewCountsText(*result.preview);
        }
        // Null when no preview workbook was written, for instance after a stop; the path alone
        // would suggest that the file is there.
        summary["preview"] = result.written ? nlohmann::ordered_json(target) : nlohmann::ordered_json();
    } else if (batch) {
        // Filled by the operation through a reference. Nothing below reads it; it is here because
        // both calls require it.
        std::optional<SheetTable> table;
        BatchFiles files{path, baseUri(run.cloud.value, buildconfig::serviceDomain), target};
        files.undo = call.undo;
        // For a retry the target is both the log that is read and the log that is written back,
        // and path is the workbook with the passwords, which may be empty. --undo does not reach
        // this call, because runTessaron refuses it together with --retry.
        const BatchSummary result = call.retryLog.empty()
                                        ? runBatch(*batch, files, port, reporter, table)
                                        : retryBatch(*batch, {target, path, files.baseUri}, port, reporter, table);
        status = exitStatusFor(result);
        reporter.close(result);
        reporter.finish();
        // Whether a log was written decides the wording: with one, rows may already have changed
        // the cloud, so the counts and the place of the log are given.
        if (result.ending == Ending::Stopped && result.logWritten)
            reporter.say("tessaron: stopped by a signal. Finished: " + reporter.countsText() + ". Log: " + target);
        else if (result.ending == Ending::Stopped)
            reporter.say("tessaron: stopped by a signal; nothing was sent or written");
        summary["succeeded"] = result.succeeded;
        summary["failed"] = result.failed;
        summary["notSent"] = result.notSent;
        summary["log"] = result.logWritten ? nlohmann::ordered_json(target) : nlohmann::ordered_json();
        // Present only when the batch names such a path, unlike "log", which is there in any case
        // and may be null.
        if (!result.recordPath.empty())
            summary["record"] = result.recordPath;
        if (!call.retryLog.empty())
            summary["retry"] = call.retryLog;
    } else {
        // The two exports read from different base addresses, and the device export is also handed
        // the token directly.
        const Outcome result =
            name == "export-users"
                ? exportUsers(path, baseUri(run.cloud.value, buildconfig::serviceDomain), port, reporter)
                : exportDevices(path, devicesBaseUri(run.cloud.value, buildconfig::serviceDomain), run.token.value,
                                port, reporter);
        status = exitStatusFor(result);
        reporter.close(result);
        reporter.finish();
        if (result.ending == Ending::Stopped)
            reporter.say("tessaron: stopped by a signal; nothing was written");
        // An empty result.file means that no workbook was produced, and the output is then null.
        summary["output"] = result.file.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(path);
    }
    // Added last and sent after the records of the rows, so the summary closes the JSON output and
    // its code equals the exit status of the process.
    summary["exitCode"] = status;
    reporter.jsonLine(summary);
    return status;
}

} // namespace

// The order of the stages matters: refuse secrets among the arguments, turn core dumps off, take
// the secrets out of the environment, parse, check the options against the command, and only then
// ask the credential store and run. Every mistake in the line that can be seen without the
// settings is answered before the store is touched.
int runTessaron(int argc, char **argv, const CliParts &parts) {
    // A secret on the command line is refused before anything else happens.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Words after "--" are plain arguments, as they are for the Qt parser, so a workbook may
        // have a name that looks like a flag.
        if (argument == "--")
            break;
        if (argument.size() < 2 || argument[0] != '-')
            continue;
        // Cuts the value off: "--token=abc" is looked up as "token", and the message below repeats
        // only the flag, so the secret is not printed to the terminal.
        const std::string flag = argument.substr(0, argument.find('='));
        if (const char *instead = refusedSecretFlag(flag.substr(flag.find_first_not_of('-')))) {
            std::cerr << "tessaron: " << shown(flag)
                      << " is refused: a secret given on the command line can be read by every user of this machine "
                         "(ps, /proc). "
                      << instead << "." << std::endl;
            return kExitUsage;
        }
    }
    // The memory of this process will hold the token and perhaps the proxy password, and a core
    // file would put them on disk. A failure is reported, but the run goes on.
    if (!disableCoreDumps())
        std::perror("tessaron: core dumps could not be turned off");
    // Before anything can start a child process, which would inherit them.
    const Environment environment = takeSecretEnvironment();

    // The credential store runs its jobs in an event loop of Qt's.
    int qtArgc = 1;
    // Qt sees just the program name and so cannot take options out of argv; the parser below gets
    // the full list instead. QCoreApplication keeps a reference to the count, so qtArgc must live
    // as long as app.
    QCoreApplication app(qtArgc, argv);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // Knows every option of every command. Whether an option suits the command at hand is decided
    // further down by the flags of the command table.
    QCommandLineParser parser;
    // "-qv" is -q and -v.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // The descriptions here and below are bare labels, because the help shown to the user comes
    // from generalHelp and commandHelp and not from the parser.
    const QCommandLineOption help({"h", "help"}, "help");
    const QCommandLineOption version("version", "version");
    const QCommandLineOption cloud("cloud", "cloud", "NAME");
    const QCommandLineOption proxy("proxy", "proxy", "HOST:PORT");
    const QCommandLineOption noProxy("no-proxy", "no proxy");
    const QCommandLineOption proxyUser("proxy-user", "proxy user", "NAME");
    const QCommandLineOption settings("settings", "settings", "FILE");
    const QCommandLineOption tokenStdin("token-stdin", "token on stdin");
    const QCommandLineOption passwordStdin("proxy-password-stdin", "proxy password on stdin");
    const QCommandLineOption noStore("no-store", "no store");
    const QCommandLineOption errorLog("error-log", "error log", "PATH");
    const QCommandLineOption log("log", "log", "PATH");
    const QCommandLineOption jobs("jobs", "jobs", "N");
    const QCommandLineOption freshConnections("fresh-connections", "fresh connections");
    const QCommandLineOption json("json", "json");
    const QCommandLineOption preview("preview", "preview");
    const QCommandLineOption undo("undo", "undo");
    const QCommandLineOption retry("retry", "retry", "LOG.xlsx");
    const QCommandLineOption absent("absent", "absent", "keep|disable|delete");
    const QCommandLineOption apply("apply", "apply");
    const QCommandLineOption maxRemovals("max-removals", "max removals", "N");
    const QCommandLineOption confirmRemovals("confirm-removals", "confirm removals", "N");
    const QCommandLineOption quiet({"q", "quiet"}, "quiet");
    const QCommandLineOption verbose({"v", "verbose"}, "verbose");
    // Used twice, to register the options and to refuse them for commands without settings, so
    // that the two cannot drift apart.
    const QList<QCommandLineOption> settingsOptions = {cloud,    proxy,      noProxy,       proxyUser,
                                                       settings, tokenStdin, passwordStdin, noStore};
    parser.addOptions(
        {help, version, log, jobs, preview, undo, retry, freshConnections, errorLog, json, quiet, verbose});
    parser.addOptions(settingsOptions);
    parser.addOptions({absent, apply, maxRemovals, confirmRemovals});
    // parse only reports a bad line, whereas process would print its own message and exit. This
    // way the answer and the status 2 come from usage.
    if (!parser.parse(arguments))
        return usage(parser.errorText().toStdString());

    QStringList positional = parser.positionalArguments();
    // Answered before the command is looked at, so --version works with or without one.
    if (parser.isSet(version)) {
        std::cout << "tessaron " << TESSARON_VERSION << std::endl;
        return kExitDone;
    }
    if (positional.isEmpty()) {
        if (parser.isSet(help)) {
            std::cout << generalHelp();
            return kExitDone;
        }
        return usage("no command given");
    }
    Invocation call;
    // takeFirst removes the command from the list, and what remains becomes call.arguments. The
    // message below therefore has to fetch the name from the parser again.
    call.command = findCommand(positional.takeFirst().toStdString());
    if (!call.command)
        return usage("unknown command \"" + parser.positionalArguments().first().toStdString() + "\"");
    // Comes before the checks on single options, so "create --apply --help" shows the help and not
    // an error.
    if (parser.isSet(help)) {
        std::cout << commandHelp(*call.command);
        return kExitDone;
    }
    for (const QCommandLineOption &option : {absent, apply, maxRemovals, confirmRemovals})
        if (parser.isSet(option) && !call.command->sync)
            return usage("--" + option.names().first().toStdString() + " does not apply to " + call.command->name);
    // sync-undo takes the other sync options, the limits on removals, but its sheet already says
    // what to do with each row.
    if (std::string(call.command->name) == "sync-undo" && (parser.isSet(absent) || parser.isSet(apply)))
        return usage("sync-undo sends the sheet Undo as it stands; --absent and --apply are for sync");
    if (parser.isSet(absent)) {
        const std::optional<AbsentUsers> word = absentUsersFromText(parser.value(absent).toStdString());
        if (!word)
            return usage("--absent takes keep, disable or delete, not \"" + parser.value(absent).toStdString() + "\"");
        call.sync.absent = *word;
    }
    call.sync.apply = parser.isSet(apply);
    // Pairs each option with the field it fills, so both go through the same check. An option that
    // is not given leaves its field untouched. The test after the conversion asks whether there is
    // a value, not whether it is zero, so "--max-removals 0" is a valid limit.
    for (const auto &[option, into] :
         {std::pair{&maxRemovals, &call.sync.maxRemovals}, std::pair{&confirmRemovals, &call.sync.confirmRemovals}}) {
        if (!parser.isSet(*option))
            continue;
        *into = countOption(parser.value(*option).toStdString());
        if (!*into)
            return usage("--" + option->names().first().toStdString() + " takes a whole number, not \"" +
                         parser.value(*option).toStdString() + "\"");
    }
    // Limited to sync, because sync-undo sends without --apply and may need a confirmation on its
    // own.
    if (parser.isSet(confirmRemovals) && std::string(call.command->name) == "sync" && !call.sync.apply)
        return usage("--confirm-removals confirms what --apply sends; give both");
    if (parser.isSet(log) && !call.command->log && !call.command->sync)
        return usage(std::string("--log does not apply to ") + call.command->name);
    if (parser.isSet(preview) && !call.command->log)
        return usage(std::string("--preview does not apply to ") + call.command->name);
    if (parser.isSet(undo) && !call.command->log)
        return usage(std::string("--undo does not apply to ") + call.command->name);
    if (parser.isSet(undo) && parser.isSet(preview))
        return usage("--preview and --undo contradict each other: the preview sends nothing, --undo runs the batch");
    if (parser.isSet(retry) && !call.command->log)
        return usage(std::string("--retry does not apply to ") + call.command->name);
    // Names a single conflicting option, the first found in the order --preview, --undo, --log.
    if (parser.isSet(retry) && (parser.isSet(preview) || parser.isSet(undo) || parser.isSet(log)))
        return usage(std::string("--retry writes back the log it reads: it takes no ") +
                     (parser.isSet(preview) ? "--preview"
                      : parser.isSet(undo)  ? "--undo"
                                            : "--log"));
    // Further on an empty retryLog means "no retry". Without this test, --retry with an empty path
    // would send the whole batch instead of a few rows.
    if (parser.isSet(retry) && parser.value(retry).isEmpty())
        return usage("--retry needs the path of a log workbook");
    // Only whether the option applies is decided here; its value travels on as text in flags.jobs.
    if (parser.isSet(jobs) && !call.command->log && !call.command->sync)
        return usage(std::string("--jobs does not apply to ") + call.command->name);
    if (parser.isSet(freshConnections) && (!call.command->settings || std::string(call.command->name) == "config"))
        return usage(std::string("--fresh-connections does not apply to ") + call.command->name);
    if (!call.command->settings)
        for (const QCommandLineOption &option : settingsOptions)
            if (parser.isSet(option))
                return usage("--" + option.names().first().toStdString() + " does not apply to " + call.command->name);
    // Needs its own test because --error-log is not part of settingsOptions.
    if (parser.isSet(errorLog) && !call.command->settings)
        return usage(std::string("--error-log does not apply to ") + call.command->name);

    call.arguments = positional;
    // value gives an empty text for an option that was not set, and the code reading logPath and
    // retryLog relies on that.
    call.logPath = parser.value(log).toStdString();
    call.preview = parser.isSet(preview);
    call.undo = parser.isSet(undo);
    call.retryLog = parser.value(retry).toStdString();
    call.freshConnections = parser.isSet(freshConnections);
    call.output.json = parser.isSet(json);
    call.output.quiet = parser.isSet(quiet);
    call.output.verbose = parser.isSet(verbose);
    // With --verbose the console lines go to standard error too, so it is not treated as a
    // terminal then.
    call.output.terminal = platform::standardErrorIsTerminal() && !call.output.verbose;
    call.output.sharedTerminal = call.output.terminal && platform::standardOutputSharesTheTerminal();
    // Keeps "not given" apart from "given but empty", a difference that value alone would lose and
    // that matters when a flag is weighed against the other sources.
    const auto optional = [&](const QCommandLineOption &option) -> std::optional<std::string> {
        return parser.isSet(option) ? std::optional<std::string>(parser.value(option).toStdString()) : std::nullopt;
    };
    CommandLineSettings &flags = call.settings;
    flags.settingsFile = optional(settings);
    flags.cloud = optional(cloud);
    flags.proxy = optional(proxy);
    flags.noProxy = parser.isSet(noProxy);
    flags.proxyUser = optional(proxyUser);
    // Records only that the token is to come from standard input. The line itself is read when
    // resolveSettings gets std::cin.
    flags.tokenFromStdin = parser.isSet(tokenStdin);
    flags.proxyPasswordFromStdin = parser.isSet(passwordStdin);
    flags.noStore = parser.isSet(noStore);
    flags.errorLog = optional(errorLog);
    flags.jobs = optional(jobs);
    if (flags.noProxy && flags.proxy)
        return usage("--proxy and --no-proxy contradict each other");

    // recover and check work on local files alone. They leave here, before standard input or the
    // credential store is consulted.
    if (std::string(call.command->name) == "recover")
        return runRecover(call);
    if (!call.command->settings)
        return runCheck(call);
    // Before the credential store is asked: a mistyped line must not bring up a keyring prompt.
    if (std::string(call.command->name) == "config" && !call.arguments.isEmpty())
        return usage("config takes no arguments");
    // A retry has its log as the option's value, so BOOK.xlsx is the only argument left and may be
    // missing. The next test asks the other commands for exactly one.
    if (!call.retryLog.empty() && call.arguments.size() > 1)
        return usage(std::string(call.command->name) +
                     " --retry takes at most one workbook path besides the log: the workbook the log was made from");
    if (std::string(call.command->name) != "config" && call.retryLog.empty() && call.arguments.size() != 1)
        return usage(std::string(call.command->name) + " needs exactly one workbook path");

    RunSettings run;
    try {
        // A factory in parts replaces the system's store. The store belongs to this block and is
        // destroyed at its end, before the command runs.
        std::unique_ptr<CredentialStore> store = parts.makeStore ? parts.makeStore() : makeSystemCredentialStore();
        // Only a UsageError is answered here, with status 2; other exceptions pass on to the
        // caller.
        run = resolveSettings(flags, environment, std::cin, store.get());
    } catch (const UsageError &error) {
        return usage(error.what());
    }
    // Printed without regard to --quiet, and on standard error, where they do not mix with JSON
    // lines.
    for (const std::string &notice : run.notices)
        std::cerr << "tessaron: " << shown(notice) << std::endl;
    if (std::string(call.command->name) == "config")
        return runConfig(call, run);
    return runOperation(call, run, parts);
}
