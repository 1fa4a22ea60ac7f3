// Waiting when the cloud asks: which answers ask, how long each wait is, when the program gives up, and the texts.
#include "operations/cloudwait.h"
#include "tests/support/scopedtimezone.h"
#include "text/counts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Passes the status, body and Retry-After value through verdictOn, so a scripted answer is judged
// the way a received one would be. The header value has to be set before the response is moved
// into the verdict.
RequestOutcome answer(long status, std::optional<std::string> retryAfter = std::nullopt, std::string body = "{}") {
    HttpResponse response{status, std::move(body)};
    response.retryAfter = std::move(retryAfter);
    return verdictOn(std::move(response), "POST https://acme.app.tessaron.com/api/v1/users");
}

// Leaves the outcome's response unset and gives just a reason, which stands for a request that got
// no answer at all.
RequestOutcome silence() {
    RequestOutcome outcome;
    outcome.reason = "Could not connect to server";
    return outcome;
}

// Sun, 06 Nov 1994 08:49:30 GMT
const std::chrono::system_clock::time_point kNow = std::chrono::system_clock::from_time_t(784111770);

// The clock is two callables: the current time and the spread. With the time held at kNow, waits
// named as dates and the resume times come out exact. The spread is captured by value because the
// returned callable outlives the parameter.
CloudWaitClock fixedClock(double jitter) {
    return {[] { return kNow; }, [jitter] { return jitter; }};
}

} // namespace

// A value is either whole seconds or a date measured from kNow: 08:49:37 less 08:49:30 is 7 s. A
// date gone by is a wait of zero, not an unreadable value. Too large a number is held at 999999999
// s, while leading zeros do no harm. The row with a NUL gives its length explicitly, as otherwise
// the string would end at the 3 and be the valid first row.
TEST(CloudWait, RetryAfterValues) {
    const struct {
        std::string value;
        // Empty means the value could not be read, which is different from a wait of zero.
        std::optional<milliseconds> wait;
    } cases[] = {
        {"3", 3s},
        {" 120\t", 120s},
        {"0", 0s},
        {"0000000000000000000000000005", 5s},
        {"99999999999999999999999999999", std::chrono::seconds(999999999)},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 7s},
        {"Sun, 06 Nov 1994 08:49:00 GMT", 0s}, // gone by
        {"Mon, 07 Nov 1994 08:49:30 GMT", 24h},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 0x Nov 1994 08:49:37 GMT", std::nullopt},
        {"\xff\xfe\x80", std::nullopt},
        {std::string("3\0", 2), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(retryAfterWait(c.value, kNow), c.wait);
    }
}

// A 429 asks to wait even when its Retry-After is unreadable. A 503 needs a wait it names, and for
// other statuses the header changes nothing.
TEST(CloudWait, WhichAnswersAskToWait) {
    EXPECT_TRUE(asksToWait(answer(429)));
    EXPECT_TRUE(asksToWait(answer(429, "soon")));
    EXPECT_TRUE(asksToWait(answer(503, "2")));
    EXPECT_FALSE(asksToWait(answer(503)));
    EXPECT_FALSE(asksToWait(answer(500, "2")));
    EXPECT_FALSE(asksToWait(answer(200, "2")));
    EXPECT_FALSE(asksToWait(silence()));
}

// Each case: the answers in order (then 200), the spread, the waits expected, and how the request ended.
TEST(CloudWait, WaitsSendsAndGivingUp) {
    const auto s = [](long long seconds) { return milliseconds(seconds * 1000); };
    const struct {
        const char *name;
        std::vector<RequestOutcome> answers;
        // The spread runs from three quarters to five quarters of the program's own wait: 0.0
        // turns 1 s into 750 ms, 0.5 leaves it at 1 s and 1.0 makes it 1250 ms. The 60 s ceiling
        // holds after the spread, as the last three waits of the ten-send case show.
        double jitter;
        std::vector<milliseconds> waits;
        // Counts the first send too, so in each case it is one more than the number of waits.
        std::size_t sends;
        bool gaveUp;
        // The wait that would have gone past fifteen minutes in all: after 600 s waited, another
        // 600 s would make 1200 s against 900 s. It stays empty when the limit on sends ended the
        // request.
        std::optional<milliseconds> refused;
    } cases[] = {
        {"seconds named", {answer(429, "2")}, 0.5, {s(2)}, 2, false, {}},
        {"date named", {answer(429, "Sun, 06 Nov 1994 08:49:40 GMT")}, 0.5, {s(10)}, 2, false, {}},
        {"503 with a wait", {answer(503, "1"), answer(503, "1")}, 0.5, {s(1), s(1)}, 3, false, {}},
        {"own waits double", {answer(429), answer(429), answer(429, "later")}, 0.5, {s(1), s(2), s(4)}, 4, false, {}},
        {"own waits spread low", {answer(429), answer(429)}, 0.0, {750ms, 1500ms}, 3, false, {}},
        {"ten sends at most",
         std::vector<RequestOutcome>(12, answer(429)),
         1.0,
         {1250ms, 2500ms, 5s, 10s, 20s, 40s, 60s, 60s, 60s},
         10,
         true,
         {}},
        {"fifteen minutes at most", {answer(429, "600"), answer(429, "600")}, 0.5, {s(600)}, 2, true, s(600)},
        {"a wait past the limit is not begun", {answer(429, "901")}, 0.5, {}, 1, true, s(901)},
        {"a huge wait", {answer(429, "99999999999999999999")}, 0.5, {}, 1, true, s(999999999)},
        // Nothing else is ever sent again: a request without an answer may have reached the cloud.
        {"503 without a wait", {answer(503)}, 0.5, {}, 1, false, {}},
        {"refused", {answer(400)}, 0.5, {}, 1, false, {}},
        {"no response", {silence()}, 0.5, {}, 1, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<RequestOutcome> script(c.answers.begin(), c.answers.end());
        std::vector<milliseconds> waits;
        std::vector<std::size_t> pausedAfter;
        const CloudWaitResult result = sendHonouringWaits(
            [&] {
                // A 200 ends the request once the script runs out. The ten-send case scripts
                // twelve answers, so there the limit has to end it, not the script.
                if (script.empty())
                    return answer(200);
                // Copied before the pop, which destroys the element at the front.
                RequestOutcome next = script.front();
                script.pop_front();
                return next;
            },
            [&](const CloudPause &pause) {
                // The pause is recorded instead of slept through, so the test takes no real time.
                // Returning true lets the next send go ahead.
                waits.push_back(pause.wait);
                pausedAfter.push_back(pause.send);
                EXPECT_EQ(pause.resumeAt, kNow + pause.wait);
                return true;
            },
            fixedClock(c.jitter));
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(result.sends, c.sends);
        EXPECT_EQ(result.pauses, c.waits.size());
        EXPECT_EQ(result.gaveUp, c.gaveUp);
        EXPECT_EQ(result.refusedWait, c.refused);
        EXPECT_FALSE(result.stopped);
        // A pause carries the number of the send whose answer asked for it, counted from 1, so the
        // first pause belongs to send 1.
        for (std::size_t i = 0; i < pausedAfter.size(); ++i)
            EXPECT_EQ(pausedAfter[i], i + 1);
    }
}

// A pause callback that returns false ends the request at once. That is reported as stopped, apart
// from giving up, and the last answer is still handed back.
TEST(CloudWait, StopDuringAPauseSendsNothingMore) {
    std::size_t sends = 0;
    const CloudWaitResult result = sendHonouringWaits(
        [&] {
            ++sends;
            return answer(429, "5");
        },
        [](const CloudPause &) { return false; }, fixedClock(0.5));
    EXPECT_EQ(sends, 1u);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.gaveUp);
    EXPECT_EQ(result.outcome.response->status, 429);
}

TEST(CloudWait, Texts) {
    // The texts show the resume time in the local zone, so the zone is pinned for the whole test.
    const ScopedTimeZone utc("UTC");
    CloudPause pause;
    pause.status = 429;
    pause.send = 2;
    pause.wait = 7s;
    pause.resumeAt = kNow + 7s;
    pause.named = true;
    pause.where = "row 300 of " + text::groupedNumber(5000);
    pause.sheetRow = 301;
    EXPECT_EQ(pauseStatus(pause), "Paused: the cloud asked to wait; resuming at 08:49:37 (row 300 of 5,000)");
    EXPECT_EQ(pauseLine(pause), "The cloud asked to wait (429 Too Many Requests to send 2) at row 300 of 5,000 "
                                "(sheet row 301): waiting 7 s as it named, resuming at 08:49:37");
    // Without a place, the "at row" part and the sheet row drop out, and an unnamed wait loses "as
    // it named". The resume time is left as it was and still reads 08:49:37, since the text takes
    // resumeAt as given and does not work it out from the wait.
    pause.where.clear();
    pause.status = 503;
    pause.wait = 90s;
    pause.named = false;
    pause.sheetRow = 0;
    EXPECT_EQ(pauseLine(pause), "The cloud asked to wait (503 Service Unavailable to send 2): waiting 1 min 30 s, "
                                "resuming at 08:49:37");
    EXPECT_EQ(text::groupedNumber(0), "0");
    EXPECT_EQ(text::groupedNumber(1048575), "1,048,575");

    CloudWaitResult kept;
    kept.outcome = answer(429, std::nullopt, "slow down");
    kept.sends = 10;
    // 259.75 s reads as 4 min 20 s, so the part second is not simply cut off.
    kept.waited = 259750ms;
    kept.gaveUp = true;
    EXPECT_EQ(keptAskingToWait(kept), "The cloud kept asking to wait (429 to each of 10 sends, 4 min 20 s waited); "
                                      "not acted on. Its last answer: slow down");
    kept.sends = 1;
    kept.waited = 0ms;
    kept.refusedWait = 3600s;
    // Compares the opening alone, because the last answer's text follows it.
    EXPECT_EQ(keptAskingToWait(kept).substr(0, 130),
              "The cloud kept asking to wait (429 to the only send; it named a wait of 60 min, past the 15 minutes "
              "one request may wait in all); ");
    // A long last answer still fits one workbook cell, cut between characters.
    std::string body;
    for (int i = 0; i < 40000; ++i)
        body += "\xC3\xA9";
    kept.outcome = answer(429, std::nullopt, body);
    const std::string message = keptAskingToWait(kept);
    std::size_t characters = 0;
    // Counts each byte that does not continue a UTF-8 character: of the two bytes of é, C3 counts
    // and A9 does not.
    for (const char byte : message)
        characters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    EXPECT_EQ(characters, kMaxMessageCharacters);
    EXPECT_EQ(message.substr(message.size() - 2), "\xC3\xA9");
}
