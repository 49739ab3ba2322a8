#include "childprocess.h"
#include "programcheck.h"
#include "workloads.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// The step of fixtures/fixedstep_counter.cpp.
constexpr double fixedStepSeconds = 1.25;

struct BadCounterCase {
    const char *name;
    const char *program;
    // What every line must show as its mean, exactly.
    double mean;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadCounterCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadCounterTest : public testing::TestWithParam<BadCounterCase>
{
};

// Without a counter every mean is 0. A counter that runs backwards re-bases every interval to 0
// (never to a negative mean, nor to "-0"); one that advances by a fixed step shows one step per
// interval, so restart() and elapsed() read it once each and nothing else inside the interval does.
TEST_P(BadCounterTest, PrintsTheMeanTheCounterDictatesOnEveryLine)
{
    std::ostringstream expected;
    for (const Workloads::Workload &workload : Workloads::table)
        expected << workload.label << GetParam().mean << "\r\n";
    ChildProcess program(GetParam().program);
    EXPECT_EQ(program.readLines(reportLineCount, programLinesTimeout), expected.str());
    EXPECT_TRUE(runsWellBehaved(program));
}

INSTANTIATE_TEST_SUITE_P(
    Counters, BadCounterTest,
    testing::Values(BadCounterCase{"IsMissing", QLISTBENCH_ZERO_RATE_PROGRAM, 0.0},
                    BadCounterCase{"RunsBackwards", QLISTBENCH_BACKWARDS_PROGRAM, 0.0},
                    BadCounterCase{"AdvancesByAFixedStep", QLISTBENCH_FIXED_STEP_PROGRAM,
                                   fixedStepSeconds / Workloads::divisor}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
