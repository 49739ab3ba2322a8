/*
 * Implements the HiResCounter functions on shared state that script() sets, so that a test decides
 * every rate and reading.
 */
#include "scriptedcounter.h"

#include "hirescounter.h"

#include <cstddef>

namespace {
std::int64_t scriptedRate = 0;
std::vector<std::int64_t> scriptedReadings;
int readCount = 0;
} // namespace

void ScriptedCounter::script(std::int64_t rate, std::vector<std::int64_t> readings)
{
    scriptedRate = rate;
    scriptedReadings = std::move(readings);
    readCount = 0;
}

int ScriptedCounter::reads()
{
    return readCount;
}

std::int64_t HiResCounter::frequency()
{
    return scriptedRate;
}

std::int64_t HiResCounter::read()
{
    // Counted before the empty check, so reads() also includes calls that found no readings and
    // returned 0.
    const std::size_t index = std::size_t(readCount++);
    if (scriptedReadings.empty())
        return 0;
    return index < scriptedReadings.size() ? scriptedReadings[index] : scriptedReadings.back();
}
