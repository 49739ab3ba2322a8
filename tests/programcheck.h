#ifndef PROGRAMCHECK_H
#define PROGRAMCHECK_H

#include "childprocess.h"
#include "workloads.h"

#include <chrono>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

// Generous: the run takes milliseconds, but CI machines are shared and may run
// the suite under sanitizers or valgrind.
constexpr std::chrono::seconds programLinesTimeout(60);

// One line per workload of the program's table.
constexpr int reportLineCount = int(std::size(Workloads::table));

// Whether `out` is exactly the report lines, one per workload in the table's
// order, each made of its label, a non-negative number in the default
// formatting, and "\r\n".
testing::AssertionResult isTheReportLines(const std::string &out);

// The whole life of a well-behaved run: the well-formed report lines, then the
// program waits in its event loop; SIGTERM ends it by the default action, with
// nothing more on standard output and nothing at all on standard error.
testing::AssertionResult runsWellBehaved(ChildProcess &program);

#endif
