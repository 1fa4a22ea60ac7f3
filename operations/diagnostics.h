// The console and the error log "info.log", both masking every registered secret.
#pragma once

#include "platform/files.h"

#include <ctime>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The readable name of an exception's dynamic type, e.g. "WorkbookError" or "std::out_of_range".
std::string exceptionTypeName(const std::exception &error);

// The text with every control character written as an escape ("\r", "\n", "\t", "\x1b", "\u0085"), so that no
// text taken from a form field, a file or a server can start a line of its own or steer a terminal. Line and
// paragraph separators (U+2028, U+2029) are escaped too; everything else, invalid UTF-8 included, stays as it is.
std::string escapeControls(const std::string &text);

// One error record: "05-Mar-23 14:07:09 - ERROR - Exception occurred", then a line with the type and text.
std::string errorRecordText(std::time_t when, const std::string &typeName, const std::string &text);

class Diagnostics {
public:
    explicit Diagnostics(std::ostream &console, std::ostream &fallback);
    Diagnostics();
    ~Diagnostics();
    Diagnostics(const Diagnostics &) = delete;
    Diagnostics &operator=(const Diagnostics &) = delete;

    // The secrets searched for in every line and record (see maskSecrets), in all the forms they may show up in.
    void setSecrets(std::vector<std::string> secrets) { m_secrets = std::move(secrets); }

    // Writes one masked line to the console, its control characters escaped.
    void console(const std::string &line);

    // Opens the log for appending unless one is open already; returns the reason when that fails, which is also when
    // the path names a symbolic link (not followed) or anything but a regular file.
    std::optional<std::string> ensureErrorLog(const std::string &path);
    // Writes an error record (a warning record for an OperationWarning), its message and details masked and escaped
    // (never its time and level), to the log, or to
    // the fallback stream while no log is open. A record the log does not take whole goes to the fallback stream as
    // well, and the console says so once until the log takes a record again.
    void errorRecord(const std::exception &error);

private:
    std::ostream &m_console;
    std::ostream &m_fallback;
    platform::AppendFile m_log;
    std::string m_logPath;
    bool m_logFailureReported = false;
    std::vector<std::string> m_secrets;
};
