#ifndef STANDARDOUTPUT_H
#define STANDARDOUTPUT_H

// Prepares standard output so that the report lines reach it byte for byte.
// Each platform has its own source file; the build links exactly one of them.
void prepareStandardOutput();

#endif
