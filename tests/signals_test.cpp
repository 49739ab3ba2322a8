#include "childprocess.h"
#include "programcheck.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

class SignalTest : public testing::TestWithParam<int>
{
};

// The program installs no handlers: each of these ends it by its default
// action, and nothing is flushed or written on the way out.
TEST_P(SignalTest, EndsTheWaitingProgramByTheDefaultAction)
{
    const int signal = GetParam();
    ChildProcess program(QLISTBENCH_PROGRAM);
    ASSERT_TRUE(isTheReportLines(program.readLines(reportLineCount, programLinesTimeout)));
    ASSERT_TRUE(program.waitsInEventLoop(programLinesTimeout));

    program.sendSignal(signal);
    // Only a guard against a hang: a sanitized build on a loaded machine can take long to end.
    ASSERT_TRUE(program.waitForEnd(30s)) << "still running 30 s after " << strsignal(signal);
    const int status = program.waitStatus();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;
    EXPECT_EQ(program.remainingOutput(), "");
    EXPECT_EQ(program.errorOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

} // namespace
