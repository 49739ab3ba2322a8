#include "childprocess.h"
#include "programcheck.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int instanceCount = 16;

// The program shares nothing between runs: all of them started at once, each
// still writes its own report lines and waits.
TEST(InstancesTest, SixteenStartedTogetherEachPrintThreeWellFormedLines)
{
    std::vector<std::unique_ptr<ChildProcess>> programs;
    for (int i = 0; i < instanceCount; ++i)
        programs.push_back(std::make_unique<ChildProcess>(QLISTBENCH_PROGRAM));
    for (int i = 0; i < instanceCount; ++i)
        EXPECT_TRUE(runsWellBehaved(*programs[std::size_t(i)])) << "instance " << i;
}

} // namespace
