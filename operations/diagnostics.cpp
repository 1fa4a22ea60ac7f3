// The console and the error log, both masking every registered secret.
#include "operations/diagnostics.h"
#include "platform/clock.h"

#include "operations/operationerror.h"
#include "platform/files.h"
#include "service/masking.h"
#include "text/calendar.h"

#include <cxxabi.h>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace {

// Escapes control characters in text and writes it either to the console or as error records. The
// class masks the registered secrets first, builds each record whole and offers it to the log; the
// fallback stream takes the record when no log is open or the append fails. The secrets, the open
// log and the flag for an announced log failure are state its methods share, so secrets must be
// set before the first line or record that could hold one.
const char kRecordMessage[] = "Exception occurred";

// The record's time and level, as "05-Mar-23 14:07:09 - ERROR - ".
std::string recordPrefix(std::time_t when, const char *level = "ERROR") {
    std::tm local{};
    platform::localTime(when, local);
    char stamp[32];
    // tm_year counts from 1900, so 2023 is held as 123 and the remainder gives 23; 2000 is held as
    // 100 and prints as 00.
    std::snprintf(stamp, sizeof stamp, "%02d-%s-%02d %02d:%02d:%02d", local.tm_mday,
                  text::monthAbbreviation(local.tm_mon), local.tm_year % 100, local.tm_hour, local.tm_min,
                  local.tm_sec);
    return std::string(stamp) + " - " + level + " - ";
}

} // namespace

std::string escapeControls(const std::string &text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for values
        // below 0x20, so UTF-8 text would be escaped as controls.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 controls, U+0080 to U+009F: some terminals take U+009B as the start of a command.
            const auto low = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[low >> 4];
            out += kHex[low & 0xf];
        } else if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string exceptionTypeName(const std::exception &error) {
    const char *mangled = typeid(error).name();
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    // The returned string is a copy, made before the demangled buffer is freed. If demangling
    // fails, the raw type name is used.
    return status == 0 && demangled ? demangled.get() : mangled;
}

std::string errorRecordText(std::time_t when, const std::string &typeName, const std::string &text) {
    return recordPrefix(when) + kRecordMessage + "\n" + escapeControls(typeName + ": " + text) + "\n";
}

Diagnostics::Diagnostics(std::ostream &console, std::ostream &fallback) : m_console(console), m_fallback(fallback) {}

Diagnostics::Diagnostics() : Diagnostics(std::cout, std::cerr) {}

Diagnostics::~Diagnostics() = default;

void Diagnostics::console(const std::string &line) {
    // Masking comes before escaping: a secret holding a tab would otherwise already read "\t" and
    // no longer match.
    m_console << escapeControls(maskSecrets(line, m_secrets)) << std::endl;
}

std::optional<std::string> Diagnostics::ensureErrorLog(const std::string &path) {
    // An open log stays in use, and a call with a different path still reports success.
    if (m_log.isOpen())
        return std::nullopt;
    if (auto refused = m_log.open(path))
        return refused;
    m_logPath = path;
    return std::nullopt;
}

void Diagnostics::errorRecord(const std::exception &error) {
    // The time and level are never masked: a short secret must not garble them.
    const std::string record =
        dynamic_cast<const OperationWarning *>(&error)
            ? recordPrefix(std::time(nullptr), "WARNING") + escapeControls(maskSecrets(error.what(), m_secrets)) + "\n"
            : recordPrefix(std::time(nullptr)) + maskSecrets(kRecordMessage, m_secrets) + "\n" +
                  escapeControls(maskSecrets(exceptionTypeName(error) + ": " + error.what(), m_secrets)) + "\n";
    if (m_log.isOpen()) {
        // One write per record, checked: a full disk must not swallow records without a word.
        const std::optional<std::string> reason = m_log.append(record);
        if (!reason) {
            m_logFailureReported = false;
            return;
        }
        // One notice covers a run of failures: with fail, fail, success, fail, the first and the
        // fourth record announce it.
        if (!m_logFailureReported) {
            const std::string path = escapeControls(m_logPath);
            m_console << "An error record could not be written to " << path << " (" << *reason
                      << "); it goes to the standard error stream, as does every record that " << path
                      << " does not take" << std::endl;
            m_logFailureReported = true;
        }
    }
    m_fallback << record;
    m_fallback.flush();
}
