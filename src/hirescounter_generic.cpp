#include "hirescounter.h"

#include <chrono>

// Fallback for platforms with neither a POSIX nor a Windows counter.
using Clock = std::chrono::steady_clock;

std::int64_t HiResCounter::frequency()
{
    return std::int64_t(Clock::period::den / Clock::period::num);
}

std::int64_t HiResCounter::read()
{
    return std::int64_t(Clock::now().time_since_epoch().count());
}
