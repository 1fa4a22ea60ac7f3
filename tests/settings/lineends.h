// The settings file's bytes as the tests compare them: Windows writes its lines with CR LF, read here as LF.
#pragma once

#include <string>

#ifdef _WIN32
inline constexpr const char *kSettingsLineEnd = "\r\n";
#else
inline constexpr const char *kSettingsLineEnd = "\n";
#endif

inline std::string withLfLineEnds(std::string bytes) {
#ifdef _WIN32
    std::string lf;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            lf += bytes[i];
    return lf;
#else
    return bytes;
#endif
}
