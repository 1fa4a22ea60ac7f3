// Sets the process's time zone (TZ) for the lifetime of an object and restores the previous one.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone) {
        if (const char *previous = std::getenv("TZ"))
            m_previous = previous;
        set(systemZone(zone).c_str());
    }
    ~ScopedTimeZone() { set(m_previous ? m_previous->c_str() : nullptr); }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
#ifdef _WIN32
    // The C runtime of Windows knows no zone names, only the POSIX form: the zones the tests use, in that form.
    static std::string systemZone(const std::string &zone) {
        if (zone == "UTC")
            return "UTC0";
        if (zone == "Asia/Kolkata")
            return "IST-05:30";
        return zone;
    }
    static void set(const char *value) {
        _putenv_s("TZ", value ? value : "");
        _tzset();
    }
#else
    static std::string systemZone(const std::string &zone) {
        return zone;
    }
    static void set(const char *value) {
        if (value)
            setenv("TZ", value, 1);
        else
            unsetenv("TZ");
        tzset();
    }
#endif
    std::optional<std::string> m_previous;
};
