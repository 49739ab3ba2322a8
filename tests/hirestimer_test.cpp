/*
 * Drives a real HiResTimer over a scripted counter, so that every result can be worked out by
 * hand. Each table entry gives a tick rate, the readings to hand out and the calls to make; one
 * parameterized test plays them in order, compares what elapsed() returns and finally checks how
 * many readings were used.
 */
#include "hirestimer.h"
#include "scriptedcounter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// One call on the timer; for elapsed(), the value it must return.
struct Call {
    enum Kind { Restart, Elapsed } kind;
    double expected;
};

Call restart()
{
    // The 0.0 is filler: the test looks at `expected` only for elapsed().
    return {Call::Restart, 0.0};
}

Call elapsed(double expected)
{
    return {Call::Elapsed, expected};
}

// The first reading is taken by the constructor. Each script holds exactly as
// many readings as the calls may make, so the read count pins one read per
// restart() and per elapsed(), and none at all without a counter.
struct TimerCase {
    const char *name;
    std::int64_t rate;
    std::vector<std::int64_t> readings;
    std::vector<Call> calls;
};

const std::int64_t maxCount = std::numeric_limits<std::int64_t>::max();
const std::int64_t minCount = std::numeric_limits<std::int64_t>::min();

// For readings 100, 130, 90, 110 at rate 10, 30 ticks give 3.0; 90 lies below the start, so 3.0 is
// banked and the start moves to 90; 110 then gives 2.0 + 3.0 = 5.0. In the wrapping case, 4 ticks
// reach the maximum, 1 wraps to the minimum and 5 more follow, 10 in all.
const TimerCase timerCases[] = {
    {"ZeroRateAlwaysGivesZeroAndNeverReadsInElapsed",
     0,
     {100, 900},
     {elapsed(0.0), elapsed(0.0), restart(), elapsed(0.0)}},
    {"CountsTicksOverRate", 4, {100, 102, 110}, {elapsed(0.5), elapsed(2.5)}},
    {"NonIntegralRatio", 3, {0, 1}, {elapsed(1.0 / 3.0)}},
    {"ZeroDifferenceAfterRestartIsZero", 10, {50, 70, 70}, {restart(), elapsed(0.0)}},
    {"RebaseWithNoEarlierElapsedGivesZeroAndMovesStart",
     10,
     {100, 40, 60},
     {elapsed(0.0), elapsed(2.0)}},
    {"RebaseRepeatsLastResultThenCountsOnFromTheReading",
     10,
     {100, 130, 90, 110},
     {elapsed(3.0), elapsed(3.0), elapsed(5.0)}},
    {"StepBackAtOrAboveStartIsSmallerAndBanksNothing",
     10,
     {100, 150, 120, 100, 90},
     {elapsed(5.0), elapsed(2.0), elapsed(0.0), elapsed(0.0)}},
    {"SecondRebaseInARowBanksNothingMore",
     10,
     {100, 130, 90, 80, 100},
     {elapsed(3.0), elapsed(3.0), elapsed(3.0), elapsed(5.0)}},
    {"RestartClearsBankedSeconds",
     10,
     {100, 130, 90, 200, 210},
     {elapsed(3.0), elapsed(3.0), restart(), elapsed(1.0)}},
    {"DifferenceWrapsPastTheTopOfTheCounter", 1, {maxCount - 4, minCount + 5}, {elapsed(10.0)}},
};

void PrintTo(const TimerCase &c, std::ostream *os)
{
    *os << c.name;
}

class HiResTimerTest : public ::testing::TestWithParam<TimerCase>
{
};

TEST_P(HiResTimerTest, FollowsTheScriptedCounter)
{
    const TimerCase &c = GetParam();
    // Must precede the timer, whose constructor already fetches the rate and the first reading.
    ScriptedCounter::script(c.rate, c.readings);

    HiResTimer timer;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        const Call &call = c.calls[i];
        if (call.kind == Call::Restart)
            timer.restart();
        else
            EXPECT_DOUBLE_EQ(timer.elapsed(), call.expected) << "call " << i;
    }
    // In the zero-rate case the two readings go to the constructor and restart().
    EXPECT_EQ(ScriptedCounter::reads(), int(c.readings.size()));
}

INSTANTIATE_TEST_SUITE_P(Cases, HiResTimerTest, ::testing::ValuesIn(timerCases),
                         [](const ::testing::TestParamInfo<TimerCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
