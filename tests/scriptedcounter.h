#ifndef SCRIPTEDCOUNTER_H
#define SCRIPTEDCOUNTER_H

#include <cstdint>
#include <vector>

// Test control of the scripted counter that stands in for the platform's.
namespace ScriptedCounter {

// Sets the rate and the readings that successive reads return, in order;
// once they run out, the last one repeats. Resets the read count.
void script(std::int64_t rate, std::vector<std::int64_t> readings);

// How many times the counter has been read since the last script().
int reads();

} // namespace ScriptedCounter

#endif
