#ifndef CHILDPROCESS_H
#define CHILDPROCESS_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// What the started program finds as its standard output.
enum class StandardOutput {
    Pipe,         // a pipe that the test reads
    Closed,       // no descriptor 1 at all
    DevFull,      // /dev/full, where every write fails with ENOSPC
    PipeNoReader, // a pipe whose read end is closed before the program starts
};

struct StartOptions {
    StandardOutput output = StandardOutput::Pipe;
    // Start with SIGPIPE ignored, as some parents leave it for their children.
    bool sigpipeIgnored = false;
};

// A program started with its standard error on a pipe, and its standard output
// as the options say, for tests that watch it from outside while it runs. It
// starts with no signal blocked and SIGINT, SIGTERM, SIGHUP and SIGPIPE at their
// default actions, whatever the test runner inherited.
class ChildProcess
{
public:
    ChildProcess(const std::string &program, const std::vector<std::string> &args = {},
                 StartOptions options = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Reads standard output until it holds `lines` line feeds, it closes, or
    // the timeout passes; returns all of it read so far.
    std::string readLines(int lines, std::chrono::milliseconds timeout);

    bool running();

    // Sends `signal`, waits for the end, and returns the wait status.
    int stop(int signal);

    // Sends `signal` and returns at once.
    void sendSignal(int signal);

    // Waits up to `timeout` for the end; true when the program has ended.
    bool waitForEnd(std::chrono::milliseconds timeout);

    // The wait status; meaningful once the program has ended.
    int waitStatus() const { return status; }

    // True once the program sleeps in poll(), which it calls only in its event
    // loop; false when it is not seen there within `timeout`. Linux only.
    bool waitsInEventLoop(std::chrono::milliseconds timeout);

    // What standard output brought that was not read yet; call after the end.
    std::string remainingOutput();

    // Everything written to standard error; call after stop().
    std::string errorOutput();

private:
    // Reads whatever standard output brings within `window`; returns only that.
    std::string readFor(std::chrono::milliseconds window);
    bool readSome(int fd, std::string &into, std::chrono::steady_clock::time_point deadline);
    bool reap(int options);

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    int status = 0;
    bool reaped = false;
    std::string out;
};

#endif
