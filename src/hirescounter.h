#ifndef HIRESCOUNTER_H
#define HIRESCOUNTER_H

#include <cstdint>

// The platform's high-resolution tick counter. Each platform has its own source
// file; the build links exactly one of them.
namespace HiResCounter {

// Ticks per second, constant for the life of the process; 0 means no counter.
std::int64_t frequency();

// The counter's current value in ticks.
std::int64_t read();

} // namespace HiResCounter

#endif
