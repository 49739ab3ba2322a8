#ifndef CHILDPROCESS_H
#define CHILDPROCESS_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// A program started with its standard output and error on pipes, for tests
// that watch it from outside while it runs.
class ChildProcess
{
public:
    ChildProcess(const std::string &program, const std::vector<std::string> &args = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Reads standard output until it holds `lines` line feeds, it closes, or
    // the timeout passes; returns all of it read so far.
    std::string readLines(int lines, std::chrono::milliseconds timeout);

    // Reads whatever standard output brings within `window`; returns only that.
    std::string readFor(std::chrono::milliseconds window);

    bool running();

    // Sends `signal`, waits for the end, and returns the wait status.
    int stop(int signal);

    // Everything written to standard error; call after stop().
    std::string errorOutput();

private:
    bool readSome(int fd, std::string &into, std::chrono::steady_clock::time_point deadline);

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    int status = 0;
    bool reaped = false;
    std::string out;
};

#endif
