#include "childprocess.h"
#include "programcheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// On the real counter: the lines arrive while the program still runs, each
// mean is above zero, and then the program waits in its loop.
TEST(ProgramTest, ReportsPositiveMeansWhileRunningThenWaits)
{
    ChildProcess program(QLISTBENCH_PROGRAM);
    const std::string out = program.readLines(reportLineCount, programLinesTimeout);
    ASSERT_TRUE(program.running()) << "the program must wait in its event loop";
    ASSERT_TRUE(runsWellBehaved(program));

    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const double mean = std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
        EXPECT_GT(mean, 0.0) << line;
    }
}

} // namespace
