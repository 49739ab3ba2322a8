#include "hirescounter.h"
#include "hirestimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// The platform's own counter, under the real timer. These check that the layer
// works on the machine at hand, not how fast or how fine it is.
namespace {

TEST(HiResCounterTest, HasANonzeroRate)
{
    EXPECT_GT(HiResCounter::frequency(), 0);
}

TEST(HiResCounterTest, SuccessiveReadingsNeverGoDown)
{
    std::int64_t previous = HiResCounter::read();
    for (int i = 0; i < 100000; ++i) {
        const std::int64_t current = HiResCounter::read();
        ASSERT_GE(current, previous) << "reading " << i;
        previous = current;
    }
}

TEST(HiResCounterTest, TimerMeasuresAShortSleep)
{
    const double sleepSeconds = 0.05;
    HiResTimer timer;
    std::this_thread::sleep_for(std::chrono::duration<double>(sleepSeconds));
    const double seconds = timer.elapsed();

    // A sleep may end a timer tick early on Windows, and late on a busy machine.
    EXPECT_GT(seconds, sleepSeconds / 2);
    EXPECT_LT(seconds, 10.0);
}

} // namespace
