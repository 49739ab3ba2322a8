/*
 * Streams label, mean and line end, then flushes the stream.
 */
#include "report.h"

void writeReportLine(std::ostream &out, const char *label, double meanSeconds)
{
    out << label << meanSeconds << "\r\n";
    out.flush();
}
