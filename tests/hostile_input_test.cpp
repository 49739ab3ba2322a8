/*
 * Runs the program with awkward command lines and expects the same good behaviour whatever the
 * arguments are. One suite uses a fixed list of named vectors, the other builds random ones from
 * option fragments and raw bytes. Both start a fresh ChildProcess for each vector and leave the
 * verdict to runsWellBehaved(). A single random engine is passed by reference through the
 * generators, so each vector depends on all the draws before it.
 */
#include "childprocess.h"
#include "programcheck.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

// Linux refuses a single argument of more than 128 KiB, its terminating NUL included.
constexpr std::size_t longestArgument = 128 * 1024 - 1;

Arguments manyArguments()
{
    Arguments args;
    // Even positions hold text and odd ones are empty: "arg0", "", "arg2", "" and so on, 5000 of
    // each.
    for (int i = 0; i < 10000; ++i)
        args.push_back(i % 2 ? "" : "arg" + std::to_string(i));
    return args;
}

struct ArgumentCase {
    const char *name;
    Arguments args;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ArgumentCase &c, std::ostream *os)
{
    *os << c.name;
}

class CommandLineTest : public testing::TestWithParam<ArgumentCase>
{
};

TEST_P(CommandLineTest, WritesExactlyTheThreeLinesAndNothingToStandardError)
{
    ChildProcess program(QLISTBENCH_PROGRAM, GetParam().args);
    EXPECT_TRUE(runsWellBehaved(program));
}

// The lambda turns each case's name into part of the test name, so names must be unique here and
// keep to characters GoogleTest accepts, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Vectors, CommandLineTest,
    testing::Values(
        ArgumentCase{"None", {}}, ArgumentCase{"OneEmpty", {""}},
        ArgumentCase{"TenThousand", manyArguments()},
        ArgumentCase{"OneOf100KiB", {std::string(100 * 1024, 'x')}},
        ArgumentCase{"OneAtTheKernelLimit", {std::string(longestArgument, '-')}},
        ArgumentCase{"InvalidUtf8",
                     {"\xff\xfe", "\xc3\x28", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                      "abc\x80", "\xe2\x82"}},
        ArgumentCase{"ControlAndFormatCharacters",
                     {"%s%s%s%n%n", "\x1b[2J\x1b]0;x\x07", "\r\n", "\t\v\f", "\\", "\x01"}},
        ArgumentCase{"QmlDebugger", {"-qmljsdebugger=port:1234,block"}},
        ArgumentCase{"QmlDebuggerWithoutValue", {"-qmljsdebugger"}},
        ArgumentCase{"QtGuiOptions",
                     {"-platform",
                      "offscreen",
                      "-style",
                      "fusion",
                      "-stylesheet",
                      "/nonexistent",
                      "-reverse",
                      "-session",
                      "s",
                      "-display",
                      ":99",
                      "-geometry",
                      "1x1+0+0",
                      "-plugin",
                      "evdevtouch",
                      "-platformpluginpath",
                      "/nonexistent",
                      "-platformtheme",
                      "none",
                      "-qwindowtitle",
                      "t",
                      "-nograb",
                      "-dograb",
                      "-sync",
                      "-widgetcount"}},
        ArgumentCase{"QtGuiOptionsMissingValues", {"-platform", "-style", "-display"}},
        ArgumentCase{"HelpAndVersion", {"--help", "-h", "-help", "-?", "--version", "-v"}},
        ArgumentCase{"Separators", {"-", "--", "---", "--=", "-=", "="}}),
    [](const auto &info) { return std::string(info.param.name); });

// Pieces a generated argument is made of: Qt's own option names among them.
const std::vector<std::string> fragments = {
    "-",         "--",     "=",        ",",        ":",        "-qmljsdebugger", "port:",  "block",
    "-platform", "-style", "-reverse", "-session", "-display", "-plugin",        "--help", "\xff",
    "\xc3",      "\x80",   "%n",       " "};

std::string generatedArgument(std::mt19937 &random)
{
    std::string arg;
    // Zero pieces is a valid draw and gives an empty argument, unless the long tail below is
    // added.
    const int pieces = std::uniform_int_distribution<int>(0, 8)(random);
    // Both bounds of this distribution are inclusive, hence the size less one.
    std::uniform_int_distribution<std::size_t> pickFragment(0, fragments.size() - 1);
    // Starts at 1 because a NUL byte would end the argument early when it is passed as a C string.
    std::uniform_int_distribution<int> anyByte(1, 255);
    // The longest fragment has 14 bytes, so this loop adds at most 8 × 14 = 112 bytes; only the
    // tail below makes an argument long.
    for (int i = 0; i < pieces; ++i) {
        if (random() % 2)
            arg += fragments[pickFragment(random)];
        else
            arg += char(anyByte(random));
    }
    // Now and then a long one; at most 40 of 30 000 bytes stay well inside
    // the kernel's 2 MiB for a whole command line.
    if (random() % 32 == 0)
        arg += std::string(std::uniform_int_distribution<std::size_t>(1, 30000)(random), 'y');
    return arg;
}

Arguments generatedVector(std::mt19937 &random)
{
    // Creates 0 to 40 empty strings, which the loop then fills in place; a draw of 0 runs the
    // program without arguments.
    Arguments args(std::uniform_int_distribution<std::size_t>(0, 40)(random));
    for (std::string &arg : args)
        arg = generatedArgument(random);
    return args;
}

// Fixed, so that a failure can be replayed; printed with the results.
constexpr std::mt19937::result_type seed = 20240417;
constexpr int generatedVectors = 64;

TEST(GeneratedCommandLineTest, EveryVectorGivesExactlyTheThreeLines)
{
    std::cout << "argument vector seed: " << seed << ", vectors: " << generatedVectors << "\n";
    RecordProperty("seed", int(seed));
    // The engine's sequence is fixed by the C++ standard, but how the distributions map it to
    // values is not, so the seed repeats the same vectors only with the same standard library.
    // Replaying one vector means generating those before it too.
    std::mt19937 random(seed);
    for (int i = 0; i < generatedVectors; ++i) {
        const Arguments args = generatedVector(random);
        ChildProcess program(QLISTBENCH_PROGRAM, args);
        // An expectation rather than an assertion, so one failing vector does not keep the later
        // ones from running.
        EXPECT_TRUE(runsWellBehaved(program))
            << "vector " << i << " of seed " << seed << ": " << testing::PrintToString(args);
    }
}

} // namespace
