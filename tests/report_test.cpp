/*
 * Checks the exact bytes of a report line, and that writing it flushes the stream once, through a
 * string buffer that counts its syncs.
 */
#include "report.h"
#include "workloads.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Records what reached it and how often it was asked to flush.
class RecordingBuffer : public std::stringbuf
{
public:
    int syncs = 0;

protected:
    // Flushing an ostream ends in this virtual call on its buffer, so the count shows flushes that
    // the text alone cannot.
    int sync() override
    {
        ++syncs;
        return std::stringbuf::sync();
    }
};

struct ReportCase {
    double mean;
    const char *expected;
};

// Failure messages then show the case, not its bytes.
void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.expected;
}

class ReportLineTest : public ::testing::TestWithParam<ReportCase>
{
};

TEST_P(ReportLineTest, WritesLabelDefaultFormattedMeanAndCrLfThenFlushes)
{
    RecordingBuffer buffer;
    std::ostream out(&buffer);
    const char *label = Workloads::table[0].label;
    writeReportLine(out, label, GetParam().mean);
    EXPECT_EQ(buffer.str(), std::string(label) + GetParam().expected + "\r\n");
    EXPECT_EQ(buffer.syncs, 1);
}

// The default format keeps six significant digits: 0.000123456789 rounds to 0.000123457. Exponents
// below -4 or from 6 up switch to scientific form, as 1.5e-7 and 123456789 do.
INSTANTIATE_TEST_SUITE_P(Values, ReportLineTest,
                         ::testing::Values(ReportCase{0.0, "0"}, ReportCase{2.0, "2"},
                                           ReportCase{0.000123456789, "0.000123457"},
                                           ReportCase{1.5e-7, "1.5e-07"},
                                           ReportCase{123456789.0, "1.23457e+08"}));

} // namespace
