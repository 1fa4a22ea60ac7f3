// Waiting when the cloud asks.
#include "operations/cloudwait.h"
#include "platform/clock.h"

#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <random>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Compares plain characters, so the result does not depend on the locale and a negative char is no
// problem, as it would be for std::isdigit.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The number the digits at `at` spell, `count` of them; nothing when one is no digit.
std::optional<int> digits(const std::string &text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        // The length is tested first, so a range that runs past the end gives nothing instead of
        // reading outside the text.
        if (i >= text.size() || !isDigit(text[i]))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// An IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", as a time; nothing for anything else.
std::optional<std::chrono::system_clock::time_point> imfFixdate(const std::string &text) {
    static constexpr std::array<const char *, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char *, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length test comes first and lets the fixed positions below be read without further
    // checks: day at 5, month at 8, year at 12, and the time at 17, 20 and 23.
    if (text.size() != 29 || text.compare(3, 2, ", ") != 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.compare(25, 4, " GMT") != 0)
        return std::nullopt;
    // The weekday must be a known name, in this exact case, but is not compared with the date.
    if (std::none_of(days.begin(), days.end(), [&](const char *day) { return text.compare(0, 3, day) == 0; }))
        return std::nullopt;
    const auto month =
        std::find_if(months.begin(), months.end(), [&](const char *name) { return text.compare(8, 3, name) == 0; });
    const auto day = digits(text, 5, 2), year = digits(text, 12, 4), hour = digits(text, 17, 2),
               minute = digits(text, 20, 2), second = digits(text, 23, 2);
    // The optionals are tested before they are dereferenced. Second 60 is let through for a leap
    // second.
    if (month == months.end() || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
        *year < 1970 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0, so Nov 1994 becomes 94 and 10.
    fields.tm_year = *year - 1900;
    fields.tm_mon = static_cast<int>(month - months.begin());
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    fields.tm_sec = *second;
    const std::time_t when = platform::utcMoment(fields);
    // With years before 1970 refused above, -1 can only mean a failed conversion, not the second
    // before the epoch.
    if (when == std::time_t(-1))
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(when);
}

// "2 s", "1 min 30 s".
std::string durationText(milliseconds wait) {
    // Adding half a second before the cast, which truncates, rounds to the nearest second: 1,499
    // ms gives "1 s" and 1,500 ms gives "2 s".
    const auto total = std::chrono::duration_cast<seconds>(wait + milliseconds(500)).count();
    if (total < 60)
        return std::to_string(total) + " s";
    const std::string minutes = std::to_string(total / 60) + " min";
    return total % 60 == 0 ? minutes : minutes + " " + std::to_string(total % 60) + " s";
}

// "10:42:13" in local time.
std::string clockTime(std::chrono::system_clock::time_point when) {
    const std::time_t time = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    platform::localTime(time, local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

} // namespace

CloudWaitClock systemWaitClock() {
    return {[] { return std::chrono::system_clock::now(); },
            [] {
                // One generator per thread, seeded on first use, so threads that wait at the same
                // time share no state and need no lock.
                thread_local std::mt19937 spread{std::random_device{}()};
                return std::uniform_real_distribution<double>(0.0, 1.0)(spread);
            }};
}

// Decides whether a request may be sent again. Without a response it is not known whether the
// cloud acted, so the answer is no, as it is for a 503 without Retry-After.
bool asksToWait(const RequestOutcome &outcome) {
    if (!outcome.response)
        return false;
    return outcome.response->status == 429 || (outcome.response->status == 503 && outcome.response->retryAfter);
}

std::optional<milliseconds> retryAfterWait(const std::string &value, std::chrono::system_clock::time_point now) {
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    const std::string text = value.substr(first, value.find_last_not_of(" \t") + 1 - first);
    if (std::all_of(text.begin(), text.end(), isDigit)) {
        // Any number of days past the longest wait allowed is as good as the longest; more digits would overflow.
        const std::size_t significant = text.find_first_not_of('0');
        // The text is all zeros: a wait of zero, so the request may go again at once.
        if (significant == std::string::npos)
            return milliseconds(0);
        // Leading zeros do not count: "0000000120" has three significant digits and gives 120
        // seconds. Nine digits fit a 32-bit long, which keeps std::stol from throwing.
        if (text.size() - significant > 9)
            return seconds(999999999);
        return seconds(std::stol(text.substr(significant)));
    }
    const auto when = imfFixdate(text);
    if (!when)
        return std::nullopt;
    if (*when <= now)
        return milliseconds(0);
    // Rounds up, so the request does not go out a fraction of a millisecond before the named time.
    return std::chrono::ceil<milliseconds>(*when - now);
}

CloudWaitResult sendHonouringWaits(const std::function<RequestOutcome()> &sendOnce,
                                   const std::function<bool(const CloudPause &)> &pause, const CloudWaitClock &clock,
                                   const CloudWaitLimits &limits) {
    CloudWaitResult result;
    result.outcome = sendOnce();
    result.sends = 1;
    milliseconds ownWait = limits.firstWait;
    while (asksToWait(result.outcome)) {
        // Checked before a wait begins, so no time is spent waiting for a send that would not be
        // made: ten sends allow nine pauses.
        if (result.sends >= limits.maxSends) {
            result.gaveUp = true;
            break;
        }
        CloudPause next;
        next.status = result.outcome.response->status;
        next.send = result.sends;
        // Refers into result.outcome, so it must not be used after the next send replaces the
        // outcome.
        const std::optional<std::string> &named = result.outcome.response->retryAfter;
        const auto now = clock.now();
        // A header that can't be read is treated like a missing one, and the program's own wait
        // applies. A named wait leaves ownWait as it is.
        if (const auto wait = named ? retryAfterWait(*named, now) : std::nullopt) {
            next.wait = *wait;
            next.named = true;
        } else {
            // Between three quarters and five quarters of the growing wait, never past the longest.
            const double spread = 0.75 + 0.5 * std::clamp(clock.jitter(), 0.0, 1.0);
            // The first own wait of 1 s becomes 750 to 1,250 ms. Before the spread, nine own waits
            // under the default limits are 1, 2, 4, 8, 16, 32, 60, 60 and 60 s, about four minutes
            // in all, so the 15-minute limit matters for named waits.
            next.wait = std::min(limits.longestWait,
                                 milliseconds(static_cast<milliseconds::rep>(double(ownWait.count()) * spread)));
            ownWait = std::min(limits.longestWait, ownWait * 2);
        }
        // The whole wait must fit, and is refused before it begins: after 600 s waited, a named
        // 400 s would pass 900 s and the request is given up at once. Reaching the limit exactly
        // is allowed.
        if (result.waited + next.wait > limits.maxWaited) {
            result.gaveUp = true;
            if (next.named)
                result.refusedWait = next.wait;
            break;
        }
        next.resumeAt = now + next.wait;
        // Counted before the pause is called, so a wait cut short by a stop is included at its
        // full length.
        ++result.pauses;
        result.waited += next.wait;
        if (!pause(next)) {
            result.stopped = true;
            break;
        }
        result.outcome = sendOnce();
        ++result.sends;
    }
    return result;
}

std::string pauseStatus(const CloudPause &pause) {
    std::string status = "Paused: the cloud asked to wait; resuming at " + clockTime(pause.resumeAt);
    return pause.where.empty() ? status : status + " (" + pause.where + ")";
}

// asksToWait lets through 429 and 503 alone, which is why any other status is worded as Service
// Unavailable.
std::string pauseLine(const CloudPause &pause) {
    const std::string answer =
        pause.status == 429 ? "429 Too Many Requests" : std::to_string(pause.status) + " Service Unavailable";
    std::string line = "The cloud asked to wait (" + answer + " to send " + std::to_string(pause.send) + ")";
    if (!pause.where.empty())
        line += " at " + pause.where;
    if (pause.sheetRow != 0)
        line += " (sheet row " + std::to_string(pause.sheetRow) + ")";
    return line + ": waiting " + durationText(pause.wait) + (pause.named ? " as it named" : "") + ", resuming at " +
           clockTime(pause.resumeAt);
}

std::string keptAskingToWait(const CloudWaitResult &result) {
    const long status = result.outcome.response ? result.outcome.response->status : 0;
    std::string why =
        "The cloud kept asking to wait (" + std::to_string(status) + " to " +
        (result.sends == 1 ? std::string("the only send") : "each of " + std::to_string(result.sends) + " sends") +
        (result.waited.count() > 0 ? ", " + durationText(result.waited) + " waited" : std::string());
    // The 15 minutes are fixed text that matches the default maxWaited; change both together.
    if (result.refusedWait)
        why += "; it named a wait of " + durationText(*result.refusedWait) +
               ", past the 15 minutes one request may wait in all";
    why += "); not acted on. Its last answer: ";
    // The explanation stands first, so a cut to the cell's length takes the end of the cloud's own
    // message.
    return text::firstCharacters(why + result.outcome.message(), kMaxMessageCharacters);
}

void reportPause(Reporter &reporter, const CloudPause &pause) {
    const std::string line = pauseLine(pause);
    reporter.console(line);
    reporter.errorRecord(CloudAskedToWait(line));
    reporter.paused(pause, pauseStatus(pause));
}

CloudWaitResult sendThroughPort(RequestPort &port, Reporter &reporter, const ServiceRequest &request,
                                const std::string &where, std::size_t sheetRow) {
    // The pause callback can only return true or false, so the cause of a stop is carried out
    // through this variable and stored in the result afterwards.
    StopCause stop = StopCause::None;
    CloudWaitResult result =
        sendHonouringWaits([&] { return port.send(request); },
                           [&](CloudPause pause) {
                               // The sending loop knows neither the place nor the row, so both are
                               // filled in here, in the callback's own copy, before the pause is
                               // reported.
                               pause.where = where;
                               pause.sheetRow = sheetRow;
                               reportPause(reporter, pause);
                               // The deadline uses the steady clock, so a change of the wall clock
                               // does not stretch or shorten the wait; resumeAt serves the
                               // messages.
                               const auto until =
                                   std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause.wait);
                               stop = reporter.waitUntil(until);
                               return stop == StopCause::None;
                           });
    result.stop = stop;
    return result;
}
