// The rules a batch is scheduled by, without threads, sockets or the real clock: one user's rows in sheet order and
// never two at once, how many requests go at once, when the batch stops, and the record of the outcomes.
#include "operations/batchschedule.h"

#include "text/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Runs rows of the given users through UserOrder with at most `atOnce` under way, finishing the oldest or the
// newest row under way each time, and gives the rows in the order they went. Fails the test when two rows of one
// user are under way together or one user's rows go out of sheet order.
std::string startOrder(const std::vector<std::string> &users, std::size_t atOnce, bool newestFirst) {
    UserOrder order;
    std::vector<std::size_t> underWay;
    std::vector<std::size_t> started;
    std::size_t next = 0;
    for (;;) {
        while (underWay.size() < atOnce) {
            std::optional<std::size_t> row = order.nextReady();
            while (!row && next < users.size()) {
                const std::size_t candidate = next++;
                if (order.admit(candidate, text::caselessKey(users[candidate])))
                    row = candidate;
            }
            if (!row)
                break;
            for (std::size_t other : underWay)
                EXPECT_NE(text::caselessKey(users[other]), text::caselessKey(users[*row]))
                    << "rows " << other << ", " << *row;
            for (std::size_t earlier : started) {
                if (text::caselessKey(users[earlier]) == text::caselessKey(users[*row])) {
                    EXPECT_LT(earlier, *row);
                }
            }
            underWay.push_back(*row);
            started.push_back(*row);
        }
        if (underWay.empty())
            break;
        const auto finished = newestFirst ? underWay.end() - 1 : underWay.begin();
        const std::size_t row = *finished;
        underWay.erase(finished);
        order.done(text::caselessKey(users[row]));
    }
    EXPECT_EQ(order.waiting(), 0u);
    std::ostringstream text;
    for (std::size_t row : started)
        text << (text.tellp() ? " " : "") << row;
    return text.str();
}

TEST(UserOrder, OneUsersRowsGoInSheetOrderAndNeverTogether) {
    struct Case {
        std::vector<std::string> users;
        std::size_t atOnce;
        bool newestFirst;
        std::string started;
    };
    const Case cases[] = {
        {{"a", "b", "a", "c", "a"}, 2, false, "0 1 2 3 4"},
        // Row 1 waits for row 0; row 3 waits for row 1, though its user was free when it was looked at.
        {{"a", "a", "b", "a", "c"}, 2, false, "0 2 1 4 3"},
        {{"a", "b", "a", "b", "c"}, 3, true, "0 1 4 3 2"},
        {{"a", "b", "a"}, 1, false, "0 1 2"},
        // Names that differ only in case or composition are one user.
        {{"Anna@example.com", "anna@EXAMPLE.com", "bert@example.com"}, 2, false, "0 2 1"},
        {{"stra\xc3\x9f"
          "e@example.com",
          "STRASSE@example.com", "x"},
         3,
         true,
         "0 2 1"},
        {{"e\xcc\x81@example.com", "\xc3\xa9@example.com", "x"}, 3, false, "0 2 1"},
        {{}, 4, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.users));
        EXPECT_EQ(startOrder(c.users, c.atOnce, c.newestFirst), c.started);
    }
}

TEST(UserOrder, AReadyRowGoesBeforeRowsNotYetLookedAt) {
    UserOrder order;
    EXPECT_TRUE(order.admit(0, "a"));
    EXPECT_FALSE(order.admit(1, "a"));
    EXPECT_FALSE(order.admit(2, "a"));
    EXPECT_EQ(order.waiting(), 2u);
    EXPECT_FALSE(order.nextReady());
    order.done("a");
    EXPECT_EQ(order.nextReady(), std::optional<std::size_t>(1));
    EXPECT_FALSE(order.nextReady());
    // The user stays claimed while its rows remain: a later row of it waits behind row 2.
    EXPECT_FALSE(order.admit(3, "a"));
    order.done("a");
    EXPECT_EQ(order.nextReady(), std::optional<std::size_t>(2));
    order.done("a");
    EXPECT_EQ(order.nextReady(), std::optional<std::size_t>(3));
    order.done("a");
    EXPECT_TRUE(order.admit(4, "a"));
    order.done("unknown"); // no claim: nothing happens
    EXPECT_EQ(order.waiting(), 0u);
}

// One step of a SendLimit script: set the clock, an answer the cloud acted on (sent, answered), a number of calm
// answers, or a request to wait (sent); with the limit expected after it and whether it changed.
struct LimitStep {
    enum Kind { Now, Acted, Calm, Wait } kind;
    long a = 0, b = 0; // ms since the start (Now, Acted, Wait); a count (Calm)
    std::size_t limit = 0;
    bool changed = false;
};

void runLimitScript(std::size_t most, const std::vector<LimitStep> &steps) {
    const Clock::time_point start{};
    Clock::time_point now = start;
    SendLimit limit(most, [&] { return now; });
    EXPECT_EQ(limit.limit(), std::max<std::size_t>(1, most));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const LimitStep &step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        bool changed = false;
        switch (step.kind) {
        case LimitStep::Now:
            now = start + milliseconds(step.a);
            continue;
        case LimitStep::Acted:
            limit.acted(start + milliseconds(step.a), start + milliseconds(step.b));
            break;
        case LimitStep::Calm:
            for (long n = 0; n < step.a; ++n)
                changed = limit.calmAnswer() || changed;
            break;
        case LimitStep::Wait:
            changed = limit.askedToWait(start + milliseconds(step.a));
            break;
        }
        EXPECT_EQ(limit.limit(), step.limit);
        EXPECT_EQ(changed, step.changed);
    }
}

// `count` answers of `each` ms, the last answered at `end` ms.
std::vector<LimitStep> answers(long count, long each, long end, std::size_t limit) {
    std::vector<LimitStep> steps;
    for (long n = count - 1; n >= 0; --n)
        steps.push_back({LimitStep::Acted, end - n * 10 - each, end - n * 10, limit});
    return steps;
}

std::vector<LimitStep> operator+(std::vector<LimitStep> first, const std::vector<LimitStep> &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(SendLimit, CutsToWhatTheCloudActedOnAndGrowsBackWhenCalm) {
    using S = LimitStep;
    struct Case {
        const char *name;
        std::size_t most;
        std::vector<LimitStep> steps;
    };
    const Case cases[] = {
        // Ten answers of 100 ms in the last second: one at once; but at most half fewer.
        {"halved at most", 8, answers(10, 100, 1000, 8) + std::vector<S>{{S::Now, 1000}, {S::Wait, 900, 0, 4, true}}},
        // 32 answers of 200 ms: six at once.
        {"to what it acted on", 8,
         answers(32, 200, 1000, 8) + std::vector<S>{{S::Now, 1000}, {S::Wait, 900, 0, 6, true}}},
        // 19 answers of 105 ms are two at once, not one.
        {"rounded", 3, answers(19, 105, 1000, 3) + std::vector<S>{{S::Now, 1000}, {S::Wait, 900, 0, 2, true}}},
        // At least one fewer than now, whatever it acted on.
        {"one fewer", 4, answers(50, 200, 1000, 4) + std::vector<S>{{S::Now, 1000}, {S::Wait, 900, 0, 3, true}}},
        // Answers older than a second are forgotten.
        {"old answers forgotten", 8,
         answers(10, 900, 1000, 8) + std::vector<S>{{S::Now, 5000}, {S::Wait, 4900, 0, 4, true}}},
        // A request sent before the last cut was sent at the old pace: no further cut. One sent within a second
        // after it cuts only when the cloud acted on fewer than now go at once; one sent later cuts again.
        {"after a cut", 16,
         std::vector<S>{{S::Now, 1000}, {S::Wait, 900, 0, 8, true}, {S::Wait, 999, 0, 8, false}, {S::Now, 1500}} +
             answers(50, 200, 1500, 8) +
             std::vector<S>{{S::Wait, 1200, 0, 8, false}, {S::Now, 2600}, {S::Wait, 2100, 0, 4, true}}},
        {"within a second, acting on fewer", 16,
         std::vector<S>{{S::Now, 1000}, {S::Wait, 900, 0, 8, true}, {S::Now, 1500}, {S::Wait, 1200, 0, 4, true}}},
        // One at once is never cut.
        {"one", 1, std::vector<S>{{S::Now, 1000}, {S::Wait, 900, 0, 1, false}}},
        // Fifty calm answers in a row give one more, up to the most; a wait starts the count again.
        {"calm", 8,
         std::vector<S>{{S::Now, 1000},
                        {S::Wait, 900, 0, 4, true},
                        {S::Calm, 49, 0, 4, false},
                        {S::Calm, 1, 0, 5, true},
                        {S::Calm, 49, 0, 5, false},
                        {S::Wait, 800, 0, 5, false}, // sent before the cut: not cut again, but the count restarts
                        {S::Calm, 1, 0, 5, false},
                        {S::Calm, 49, 0, 6, true},
                        {S::Calm, 100, 0, 8, true},
                        {S::Calm, 500, 0, 8, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        runLimitScript(c.most, c.steps);
    }
}

RequestOutcome outcome(Verdict verdict, TokenProblem token = TokenProblem::None, std::string reason = {}) {
    RequestOutcome made;
    made.verdict = verdict;
    made.tokenCheck = token;
    made.reason = std::move(reason);
    if (verdict != Verdict::NoResponse)
        made.response = HttpResponse{verdict == Verdict::Accepted ? 200 : 400, {}};
    return made;
}

TEST(StopRules, TheFirstReasonToStopStands) {
    const RequestOutcome ok = outcome(Verdict::Accepted);
    const RequestOutcome refusedBody = outcome(Verdict::Refused);
    const RequestOutcome silent = outcome(Verdict::NoResponse, TokenProblem::None, "timed out");
    const RequestOutcome lastSilent = outcome(Verdict::NoResponse, TokenProblem::None, "connection refused");
    const RequestOutcome garbled = outcome(Verdict::NotUtf8);
    const RequestOutcome expired = outcome(Verdict::Refused, TokenProblem::Expired);
    // A row's answer, or (null) a stop asked for by a signal.
    struct Case {
        const char *name;
        std::vector<const RequestOutcome *> answers;
        BatchStop stop;
        std::size_t stopRow;
    };
    const Case cases[] = {
        {"all answered", {&ok, &refusedBody, &ok}, BatchStop::None, 0},
        {"three without response", {&ok, &silent, &silent, &lastSilent, &ok}, BatchStop::Unreachable, 3},
        {"two, then an answer", {&silent, &silent, &refusedBody, &silent, &silent}, BatchStop::None, 0},
        {"token expired", {&ok, &expired, &ok}, BatchStop::TokenRefused, 1},
        {"not text, then a refused token", {&garbled, &expired}, BatchStop::NotUtf8, 0},
        {"refused token, then not text", {&expired, &garbled}, BatchStop::TokenRefused, 0},
        {"refused token, then unreachable", {&expired, &silent, &silent, &silent}, BatchStop::TokenRefused, 0},
        {"stop asked, then a refused token",
         {&ok, nullptr, &expired, &silent, &silent, &silent},
         BatchStop::Requested,
         0},
        {"a refused token, then a stop", {&expired, nullptr}, BatchStop::TokenRefused, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StopRules rules;
        for (std::size_t row = 0; row < c.answers.size(); ++row) {
            if (c.answers[row])
                rules.answered(row, *c.answers[row]);
            else
                rules.requested(StopCause::Signal);
        }
        EXPECT_EQ(rules.stop(), c.stop);
        EXPECT_EQ(rules.stopped(), c.stop != BatchStop::None);
        EXPECT_EQ(rules.stopRow(), c.stopRow);
        EXPECT_EQ(rules.problem(), c.stop == BatchStop::TokenRefused ? TokenProblem::Expired : TokenProblem::None);
        EXPECT_EQ(rules.whyUnreachable(), c.stop == BatchStop::Unreachable ? "connection refused" : "");
    }
}

TEST(StopRules, TheFirstCauseSeenIsKept) {
    StopRules rules;
    rules.requested(StopCause::None); // a stop whose cause another thread saw
    EXPECT_EQ(rules.stop(), BatchStop::Requested);
    EXPECT_EQ(rules.cause(), StopCause::None);
    rules.requested(StopCause::WindowClosed);
    rules.requested(StopCause::Signal);
    EXPECT_EQ(rules.cause(), StopCause::WindowClosed);
}

TEST(BatchRecord, EachRowIsSettledOnceAndCounted) {
    BatchRecord record(4);
    EXPECT_TRUE(record.settle(2, "Failed", "no such user"));
    EXPECT_TRUE(record.settle(0, "Success", "Success"));
    EXPECT_FALSE(record.settle(0, "Failed", "again")); // the first outcome stands
    EXPECT_TRUE(record.settle(3, kNotSent, "Not sent: stopped by a signal"));
    EXPECT_FALSE(record.settled(1));
    EXPECT_EQ(record.succeeded(), 1u);
    EXPECT_EQ(record.failed(), 1u);
    EXPECT_EQ(record.notSent(), 1u);
    EXPECT_EQ(record.statuses(), (std::vector<std::string>{"Success", "", "Failed", "Not sent"}));
    EXPECT_EQ(record.messages(),
              (std::vector<std::string>{"Success", "", "no such user", "Not sent: stopped by a signal"}));
    EXPECT_THROW(record.settle(4, "Success", "Success"), std::out_of_range);
}

} // namespace
