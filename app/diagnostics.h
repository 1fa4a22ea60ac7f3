// The console and the error log "info.log", both masking every registered secret.
#pragma once

#include <ctime>
#include <exception>
#include <fstream>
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

    void setSecrets(std::vector<std::string> secrets) { m_secrets = std::move(secrets); }

    // Writes one masked line to the console.
    void console(const std::string &line);

    bool errorLogOpen() const { return m_log.is_open(); }
    // Opens the log for appending unless one is open already; returns the reason when that fails.
    std::optional<std::string> ensureErrorLog(const std::string &path);
    // Writes a masked error record to the log, or to the fallback stream while no log is open.
    void errorRecord(const std::exception &error);

private:
    std::ostream &m_console;
    std::ostream &m_fallback;
    std::ofstream m_log;
    std::vector<std::string> m_secrets;
};
