#include "childprocess.h"
#include "programcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What memcheck's log says about one run.
struct MemcheckReport {
    std::string log;
    std::string output;
    int waitStatus = 0;
    bool summaryFound = false;
    long errors = -1;
    long definitelyLostBytes = -1;
};

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long numberIn(const std::string &text, const std::regex &pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, pattern))
        return -1;
    std::string digits = m[1].str();
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stol(digits);
}

// The process is stopped by a signal, so valgrind's exit code tells nothing:
// it dies of the same signal. Its log still ends with the leak check and the
// error summary, which is read instead.
void parse(MemcheckReport &report)
{
    const std::string &log = report.log;
    report.errors = numberIn(log, std::regex(R"(ERROR SUMMARY: ([0-9,]+) errors)"));
    if (log.find("All heap blocks were freed") != std::string::npos)
        report.definitelyLostBytes = 0;
    else
        report.definitelyLostBytes =
            numberIn(log, std::regex(R"(definitely lost: ([0-9,]+) bytes)"));
    report.summaryFound = report.errors >= 0 && report.definitelyLostBytes >= 0;
}

// Runs `program` under memcheck until its report lines, then stops it with SIGTERM.
MemcheckReport runUnderMemcheck(const std::string &program)
{
    const std::string logPath =
        testing::TempDir() + "qlistbench-memcheck-" + std::to_string(getpid()) + ".log";
    MemcheckReport report;
    {
        // Definite leaks count as errors; Qt's still-reachable blocks do not.
        ChildProcess valgrind(QLISTBENCH_VALGRIND,
                              {"--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
                               "--errors-for-leak-kinds=definite", "--log-file=" + logPath,
                               program});
        report.output = valgrind.readLines(reportLineCount, 4 * programLinesTimeout);
        report.waitStatus = valgrind.stop(SIGTERM);
    }
    report.log = readFile(logPath);
    std::remove(logPath.c_str());
    parse(report);
    return report;
}

void skipUnlessMemcheckCanRun()
{
#ifdef QLISTBENCH_SANITIZED
    GTEST_SKIP() << "memcheck cannot run a build made with AddressSanitizer";
#endif
    if (std::string(QLISTBENCH_VALGRIND).empty())
        GTEST_SKIP() << "valgrind is not installed: it was not on PATH when the build was "
                        "configured (install it, e.g. apt-get install valgrind, and reconfigure)";
}

TEST(MemcheckTest, ProgramHasNoMemoryErrorsAndLosesNoMemory)
{
    skipUnlessMemcheckCanRun();
    if (testing::Test::IsSkipped())
        return;
    const MemcheckReport report = runUnderMemcheck(QLISTBENCH_PROGRAM);
    EXPECT_TRUE(isTheReportLines(report.output));
    EXPECT_TRUE(WIFSIGNALED(report.waitStatus) && WTERMSIG(report.waitStatus) == SIGTERM)
        << "wait status " << report.waitStatus;
    ASSERT_TRUE(report.summaryFound) << report.log;
    EXPECT_EQ(report.errors, 0) << report.log;
    EXPECT_EQ(report.definitelyLostBytes, 0) << report.log;
}

// The same run on a program with one lost block and one read past a block's
// end: the check above would see both.
TEST(MemcheckTest, FindsTheFaultsOfAFaultyProgram)
{
    skipUnlessMemcheckCanRun();
    if (testing::Test::IsSkipped())
        return;
    const MemcheckReport report = runUnderMemcheck(QLISTBENCH_FAULTY_PROGRAM);
    ASSERT_TRUE(report.summaryFound) << report.log;
    EXPECT_GE(report.errors, 2) << report.log;
    EXPECT_EQ(report.definitelyLostBytes, long(8 * sizeof(int))) << report.log;
    EXPECT_NE(report.log.find("Invalid read of size 4"), std::string::npos) << report.log;
}

} // namespace
