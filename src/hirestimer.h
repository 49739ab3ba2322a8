#ifndef HIRESTIMER_H
#define HIRESTIMER_H

#include <cstdint>

// Measures wall-clock intervals in seconds on the platform's high-resolution
// counter. A counter that reads below the interval's start is re-based rather
// than allowed to yield a negative time.
class HiResTimer
{
public:
    // Reads the counter's rate and starts the first interval.
    HiResTimer();

    // Starts a new interval and forgets any banked seconds.
    void restart();

    // Seconds since the interval began, plus seconds banked by re-bases;
    // always 0.0 when the platform has no counter.
    double elapsed();

private:
    std::int64_t startCount;
    std::int64_t currentCount;
    std::int64_t frequency;
    double bankedSeconds;
    double lastTicks;
    bool unavailable;
};

#endif
