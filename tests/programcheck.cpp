#include "programcheck.h"

#include <csignal>
#include <regex>
#include <sys/wait.h>

namespace {

// A non-negative double as the default stream formatting writes it.
const std::string number = R"([0-9]+(\.[0-9]*[1-9])?(e[-+][0-9]{2,3})?)";

std::string quoted(const std::string &text)
{
    return testing::PrintToString(text);
}

} // namespace

testing::AssertionResult isThreeReportLines(const std::string &out)
{
    static const std::regex lines("QList Add-Clear Time: " + number + "\r\n" +
                                  "QList Add-Sort1-Clear Time: " + number + "\r\n" +
                                  "QList Add-Sort2-Clear Time: " + number + "\r\n");
    if (std::regex_match(out, lines))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not the three report lines: " << quoted(out);
}

testing::AssertionResult runsWellBehaved(ChildProcess &program)
{
    const std::string out = program.readLines(3, programLinesTimeout);
    testing::AssertionResult lines = isThreeReportLines(out);
    if (!lines)
        return lines;
    if (!program.waitsInEventLoop(programLinesTimeout))
        return testing::AssertionFailure() << "does not wait in its event loop; standard error: "
                                           << quoted(program.errorOutput());
    const int status = program.stop(SIGTERM);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
        return testing::AssertionFailure() << "not ended by SIGTERM: wait status " << status;
    const std::string more = program.remainingOutput();
    if (!more.empty())
        return testing::AssertionFailure() << "wrote after its third line: " << quoted(more);
    const std::string err = program.errorOutput();
    if (!err.empty())
        return testing::AssertionFailure() << "wrote to standard error: " << quoted(err);
    return testing::AssertionSuccess();
}
