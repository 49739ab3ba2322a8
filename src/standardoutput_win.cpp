#include "standardoutput.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

// The C runtime opens standard output in text mode, which turns every "\n" into
// "\r\n": the lines' own "\r\n" would come out as "\r\r\n".
void prepareStandardOutput()
{
    _setmode(_fileno(stdout), _O_BINARY);
}
