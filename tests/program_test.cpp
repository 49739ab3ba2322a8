#include "childprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sys/wait.h>

using namespace std::chrono_literals;

namespace {

// Generous: the run takes milliseconds, but CI machines are shared and may run
// the suite under sanitizers or valgrind.
constexpr auto linesTimeout = 60s;

// A non-negative double as the default stream formatting writes it.
const std::string number = R"(([0-9]+(\.[0-9]*[1-9])?(e[-+][0-9]{2,3})?))";

TEST(ProgramTest, WritesThreeReportLinesWhileRunningThenWaitsSilently)
{
    ChildProcess program(QLISTBENCH_PROGRAM);
    const std::string out = program.readLines(3, linesTimeout);
    ASSERT_TRUE(program.running()) << "the program must wait in its event loop";

    std::smatch m;
    const std::regex lines("QList Add-Clear Time: " + number + "\r\n" +
                           "QList Add-Sort1-Clear Time: " + number + "\r\n" +
                           "QList Add-Sort2-Clear Time: " + number + "\r\n");
    ASSERT_TRUE(std::regex_match(out, m, lines)) << out;
    for (int group : {1, 4, 7})
        EXPECT_GT(std::strtod(m[group].str().c_str(), nullptr), 0.0) << m[group];

    EXPECT_EQ(program.readFor(500ms), "");
    EXPECT_TRUE(program.running());
    const int status = program.stop(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(program.errorOutput(), "");
}

TEST(ProgramTest, PrintsZeroMeansWithoutACounter)
{
    ChildProcess program(QLISTBENCH_ZERO_RATE_PROGRAM);
    EXPECT_EQ(program.readLines(3, linesTimeout), "QList Add-Clear Time: 0\r\n"
                                                  "QList Add-Sort1-Clear Time: 0\r\n"
                                                  "QList Add-Sort2-Clear Time: 0\r\n");
    EXPECT_TRUE(program.running());
    program.stop(SIGTERM);
    EXPECT_EQ(program.errorOutput(), "");
}

} // namespace
