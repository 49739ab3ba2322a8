#include "hirescounter.h"

#include <time.h>

namespace {
constexpr std::int64_t nanosecondsPerSecond = 1000000000;
}

// CLOCK_MONOTONIC never jumps with wall-clock changes; its unit is the nanosecond.
std::int64_t HiResCounter::frequency()
{
    return nanosecondsPerSecond;
}

std::int64_t HiResCounter::read()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * nanosecondsPerSecond + now.tv_nsec;
}
