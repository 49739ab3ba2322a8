#include "standardoutput.h"

// Elsewhere standard output passes bytes through unchanged.
void prepareStandardOutput() {}
