#include "hirescounter.h"

#include <windows.h>

// The success results are ignored: a machine without the counter reports a rate of 0.
std::int64_t HiResCounter::frequency()
{
    LARGE_INTEGER rate;
    rate.QuadPart = 0;
    QueryPerformanceFrequency(&rate);
    return rate.QuadPart;
}

std::int64_t HiResCounter::read()
{
    LARGE_INTEGER count;
    count.QuadPart = 0;
    QueryPerformanceCounter(&count);
    return count.QuadPart;
}
