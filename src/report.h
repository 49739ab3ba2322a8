#ifndef REPORT_H
#define REPORT_H

#include <ostream>

// Writes one result line: the label, the mean in the stream's default double
// formatting, and "\r\n". The line is flushed at once, because the program
// never exits by itself and buffered lines would be lost when it is stopped.
void writeReportLine(std::ostream &out, const char *label, double meanSeconds);

#endif
