// The console and the error log, both masking every registered secret.
#include "app/diagnostics.h"

#include "service/masking.h"
#include "text/calendar.h"

#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <iostream>
#include <memory>
#include <typeinfo>

// Masks text against the secrets held at that moment and writes it out, either as a console line
// or as a time-stamped record of an exception. The secrets must therefore be set before a write,
// as nothing written earlier is masked again. Records go to the fallback stream until
// ensureErrorLog() has opened a file, and from then on are appended to that file.
std::string exceptionTypeName(const std::exception &error) {
    const char *mangled = typeid(error).name();
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. On a failure
    // the raw name is returned instead.
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                      std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
}

std::string errorRecordText(std::time_t when, const std::string &typeName, const std::string &text) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    // tm_year counts from 1900: 2023 is held as 123, and 123 % 100 prints as 23.
    std::snprintf(stamp, sizeof stamp, "%02d-%s-%02d %02d:%02d:%02d", local.tm_mday, text::monthAbbreviation(local.tm_mon),
                  local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(stamp) + " - ERROR - Exception occurred\n" + typeName + ": " + text + "\n";
}

Diagnostics::Diagnostics(std::ostream &console, std::ostream &fallback) : m_console(console), m_fallback(fallback) {}

Diagnostics::Diagnostics() : Diagnostics(std::cout, std::cerr) {}

void Diagnostics::console(const std::string &line) {
    m_console << maskSecrets(line, m_secrets) << std::endl;
}

std::optional<std::string> Diagnostics::ensureErrorLog(const std::string &path) {
    if (m_log.is_open())
        return std::nullopt;
    // Cleared first, so that an error left by some earlier call is not reported as the reason
    // here; zero afterwards gives "unknown error".
    errno = 0;
    m_log.open(path, std::ios::out | std::ios::app | std::ios::binary);
    if (m_log.is_open())
        return std::nullopt;
    const int reason = errno;
    return "Could not open " + path + " for appending: " + (reason ? std::strerror(reason) : "unknown error");
}

void Diagnostics::errorRecord(const std::exception &error) {
    const std::string record =
        maskSecrets(errorRecordText(std::time(nullptr), exceptionTypeName(error), error.what()), m_secrets);
    std::ostream &out = m_log.is_open() ? static_cast<std::ostream &>(m_log) : m_fallback;
    out << record;
    out.flush();
}
