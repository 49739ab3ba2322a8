/*
 * Judges a child process by the text it prints and the way it ends. The expected text is one
 * regular expression built from the workload table, so new labels or a new order need no edit
 * here. The run check takes output, event loop, SIGTERM and leftovers in turn, and the first
 * failure gives the message.
 */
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

// A label matched as plain text, whatever characters it holds.
std::string literal(const std::string &text)
{
    static const std::regex special(R"([.^$|()[\]{}*+?\\])");
    // In the replacement, $& stands for the matched character, so "a+b" becomes "a\+b".
    return std::regex_replace(text, special, R"(\$&)");
}

std::regex reportLinesPattern()
{
    std::string pattern;
    for (const Workloads::Workload &workload : Workloads::table)
        pattern += literal(workload.label) + number + "\r\n";
    return std::regex(pattern);
}

} // namespace

testing::AssertionResult isTheReportLines(const std::string &out)
{
    // Built on the first call and then reused. The match must span the whole text, so a missing or
    // extra line fails.
    static const std::regex lines = reportLinesPattern();
    if (std::regex_match(out, lines))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "not the report lines: " << quoted(out);
}

testing::AssertionResult runsWellBehaved(ChildProcess &program)
{
    const std::string out = program.readLines(reportLineCount, programLinesTimeout);
    testing::AssertionResult lines = isTheReportLines(out);
    if (!lines)
        return lines;
    if (!program.waitsInEventLoop(programLinesTimeout))
        return testing::AssertionFailure() << "does not wait in its event loop; standard error: "
                                           << quoted(program.errorOutput());
    const int status = program.stop(SIGTERM);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
        return testing::AssertionFailure() << "not ended by SIGTERM: wait status " << status;
    // Read only once the program has ended, so that text written while it waited or was ending is
    // caught too.
    const std::string more = program.remainingOutput();
    if (!more.empty())
        return testing::AssertionFailure() << "wrote after its last line: " << quoted(more);
    const std::string err = program.errorOutput();
    if (!err.empty())
        return testing::AssertionFailure() << "wrote to standard error: " << quoted(err);
    return testing::AssertionSuccess();
}
