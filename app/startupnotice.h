// A notice handed to the utility at start-up by its menu launcher (why it does not run in its own folder).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The name of the environment variable that carries the notice.
inline constexpr char kStartupNoticeVariable[] = "TESSARON_UTILITY_NOTICE";
// At most this many characters of a notice are shown.
inline constexpr std::size_t kStartupNoticeLimit = 300;

// The notice as plain text for the status bar: valid UTF-8, every control or format character (line breaks,
// escapes, direction marks) a blank, blanks run together, trimmed, and cut to kStartupNoticeLimit characters with
// "…" after a cut. Input beyond a few kilobytes is not looked at.
std::string plainStartupNotice(std::string_view raw);

// Takes the notice out of the environment, so that it is shown once and handed to nobody else; empty when none.
std::string takeStartupNotice();
