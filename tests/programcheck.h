#ifndef PROGRAMCHECK_H
#define PROGRAMCHECK_H

#include "childprocess.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

// Generous: the run takes milliseconds, but CI machines are shared and may run
// the suite under sanitizers or valgrind.
constexpr std::chrono::seconds programLinesTimeout(60);

// Whether `out` is exactly the three report lines, in order, each made of its
// label, a non-negative number in the default formatting, and "\r\n".
testing::AssertionResult isThreeReportLines(const std::string &out);

// The whole life of a well-behaved run: three well-formed lines, then the
// program waits in its event loop; SIGTERM ends it by the default action, with
// nothing more on standard output and nothing at all on standard error.
testing::AssertionResult runsWellBehaved(ChildProcess &program);

#endif
