#include "hirestimer.h"

#include "hirescounter.h"

HiResTimer::HiResTimer()
    : startCount(0), currentCount(0), frequency(HiResCounter::frequency()), bankedSeconds(0.0),
      lastTicks(0.0), unavailable(frequency == 0)
{
    startCount = HiResCounter::read();
}

void HiResTimer::restart()
{
    startCount = HiResCounter::read();
    lastTicks = 0.0;
    bankedSeconds = 0.0;
}

double HiResTimer::elapsed()
{
    if (unavailable)
        return 0.0;

    currentCount = HiResCounter::read();
    // Wrap like the hardware's 64-bit subtraction instead of overflowing a signed type.
    const double ticks =
        double(std::int64_t(std::uint64_t(currentCount) - std::uint64_t(startCount)));
    if (ticks >= 0.0) {
        lastTicks = ticks;
        return ticks / double(frequency) + bankedSeconds;
    }

    // The counter went back: bank what was last seen and count on from here.
    startCount = currentCount;
    bankedSeconds = lastTicks / double(frequency) + bankedSeconds;
    lastTicks = 0.0;
    return bankedSeconds;
}
