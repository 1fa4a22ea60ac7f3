// The console and the error log "info.log", both masking every registered secret.
#pragma once

#include <ctime>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

// The readable name of an exception's dynamic type, e.g. "WorkbookError" or "std::out_of_range".
std::string exceptionTypeName(const std::exception &error);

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

    // Writes one masked line to the console.
    void console(const std::string &line);

    // Opens the log for appending unless one is open already; returns the reason when that fails.
    std::optional<std::string> ensureErrorLog(const std::string &path);
    // Writes an error record, its message and details masked (never its time and level), to the log, or to the
    // fallback stream while no log is open. A record the log does not take whole goes to the fallback stream as
    // well, and the console says so once until the log takes a record again.
    void errorRecord(const std::exception &error);

private:
    std::ostream &m_console;
    std::ostream &m_fallback;
    int m_log = -1;
    std::string m_logPath;
    bool m_logFailureReported = false;
    std::vector<std::string> m_secrets;
};
