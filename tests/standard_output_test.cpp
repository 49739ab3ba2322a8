#include "childprocess.h"
#include "programcheck.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

namespace {

enum class Outcome {
    // Writes fail, the stream gives up, and the program goes on to its loop.
    WaitsInEventLoop,
    // The first write raises SIGPIPE, whose default action ends the program.
    EndsBySigpipe,
};

struct OutputCase {
    const char *name;
    StartOptions options;
    Outcome outcome;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OutputCase &c, std::ostream *os)
{
    *os << c.name;
}

class StandardOutputTest : public testing::TestWithParam<OutputCase>
{
};

TEST_P(StandardOutputTest, NeitherHangsBeforeTheEventLoopNorCrashes)
{
    ChildProcess program(QLISTBENCH_PROGRAM, {}, GetParam().options);
    if (GetParam().outcome == Outcome::WaitsInEventLoop) {
        ASSERT_TRUE(program.waitsInEventLoop(programLinesTimeout));
        const int status = program.stop(SIGTERM);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    } else {
        ASSERT_TRUE(program.waitForEnd(programLinesTimeout));
        const int status = program.waitStatus();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "wait status " << status;
    }
    EXPECT_EQ(program.errorOutput(), "");
}

OutputCase outputCase(const char *name, StandardOutput output, bool sigpipeIgnored, Outcome outcome)
{
    StartOptions options;
    options.output = output;
    options.sigpipeIgnored = sigpipeIgnored;
    return OutputCase{name, options, outcome};
}

// Descriptor 1 left closed is taken by the next descriptor Qt opens (the event
// dispatcher's eventfd), which refuses the line: the program still only waits.
INSTANTIATE_TEST_SUITE_P(
    Outputs, StandardOutputTest,
    testing::Values(outputCase("Closed", StandardOutput::Closed, false, Outcome::WaitsInEventLoop),
                    outputCase("DevFull", StandardOutput::DevFull, false,
                               Outcome::WaitsInEventLoop),
                    outputCase("PipeWithoutReader", StandardOutput::PipeNoReader, false,
                               Outcome::EndsBySigpipe),
                    outputCase("PipeWithoutReaderSigpipeIgnored", StandardOutput::PipeNoReader,
                               true, Outcome::WaitsInEventLoop)),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
