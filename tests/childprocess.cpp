/*
 * Starts a program through posix_spawn with its standard streams redirected, then lets a test
 * watch it from outside. The constructor wires the streams and closes the pipe ends the test does
 * not need; the readers poll the remaining ends against a deadline. The program's end is learned
 * through reap(), the one caller of waitpid(), which records it in `reaped`. Signals are sent only
 * after running() has found the child unreaped, so its pid cannot yet belong to another process.
 */
#include "childprocess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

void makePipe(int fds[2])
{
    // Close-on-exec keeps the program from inheriting the raw pipe ends; the copies that adddup2
    // makes do not carry the flag and survive. A stray write end left in a child would hold off
    // end-of-file for the reader.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
}

// The test's ends of the program's standard output: the end it reads (or -1),
// and the program's end, which the test closes once the program has it.
struct OutputEnds {
    int readEnd = -1;
    int writeEnd = -1;
};

OutputEnds addStandardOutput(posix_spawn_file_actions_t &actions, StandardOutput output)
{
    OutputEnds ends;
    int fds[2];
    switch (output) {
    case StandardOutput::Closed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    case StandardOutput::DevFull:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    case StandardOutput::PipeNoReader:
        makePipe(fds);
        close(fds[0]); // gone before the program can write anything
        ends.writeEnd = fds[1];
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        break;
    case StandardOutput::Pipe:
        makePipe(fds);
        ends.readEnd = fds[0];
        ends.writeEnd = fds[1];
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        break;
    }
    return ends;
}

// Dispositions and mask are inherited across exec: pin down the ones the tests
// rely on instead of taking whatever the test runner was started with.
void setSignals(posix_spawnattr_t &attr, bool sigpipeIgnored)
{
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, signal);
    // When SIGPIPE is to stay ignored it must be left out of this set, since the reset would undo
    // the disposition inherited from the parent.
    if (!sigpipeIgnored)
        sigaddset(&defaults, SIGPIPE);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &noneBlocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// posix_spawn can reset a disposition but not set one to "ignore": the child
// inherits the parent's, so the parent ignores SIGPIPE for the spawn alone.
class SigpipeIgnoredForSpawn
{
public:
    explicit SigpipeIgnoredForSpawn(bool active) : active(active)
    {
        if (active)
            previous = std::signal(SIGPIPE, SIG_IGN);
    }
    ~SigpipeIgnoredForSpawn()
    {
        if (active)
            std::signal(SIGPIPE, previous);
    }
    SigpipeIgnoredForSpawn(const SigpipeIgnoredForSpawn &) = delete;
    SigpipeIgnoredForSpawn &operator=(const SigpipeIgnoredForSpawn &) = delete;

private:
    bool active;
    void (*previous)(int) = SIG_DFL;
};

} // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           StartOptions options)
{
    int errPipe[2];
    makePipe(errPipe);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const OutputEnds outEnds = addStandardOutput(actions, options.output);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    setSignals(attr, options.sigpipeIgnored);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int rc;
    {
        SigpipeIgnoredForSpawn ignored(options.sigpipeIgnored);
        rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The test must drop its copies of the write ends: while it held one open, reading would never
    // reach end-of-file.
    if (outEnds.writeEnd >= 0)
        close(outEnds.writeEnd);
    close(errPipe[1]);
    outFd = outEnds.readEnd;
    errFd = errPipe[0];
    // A throwing constructor runs no destructor, so the descriptors are closed by hand here.
    if (rc != 0) {
        if (outFd >= 0)
            close(outFd);
        close(errFd);
        throw std::runtime_error("cannot start " + program);
    }
}

ChildProcess::~ChildProcess()
{
    if (!reaped)
        stop(SIGKILL);
    if (outFd >= 0)
        close(outFd);
    close(errFd);
}

// True means call again, even if an interrupted poll() added nothing; false means stop: no
// descriptor, deadline passed, end-of-file or an error.
bool ChildProcess::readSome(int fd, std::string &into,
                            std::chrono::steady_clock::time_point deadline)
{
    if (fd < 0)
        return false;
    // Truncated to whole milliseconds, so a remainder of 0.6 ms becomes 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    into.append(buffer, std::size_t(n));
    return true;
}

std::string ChildProcess::readLines(int lines, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Counts over everything kept in `out`, so `lines` is a total: once three lines have been
    // read, asking for three returns them without reading again.
    auto count = [this] { return std::count(out.begin(), out.end(), '\n'); };
    while (count() < lines && readSome(outFd, out, deadline)) {
    }
    return out;
}

std::string ChildProcess::readFor(std::chrono::milliseconds window)
{
    const auto deadline = std::chrono::steady_clock::now() + window;
    std::string more;
    while (readSome(outFd, more, deadline)) {
    }
    out += more;
    return more;
}

bool ChildProcess::reap(int options)
{
    if (reaped)
        return true;
    const pid_t r = waitpid(pid, &status, options);
    // An interrupted waitpid() leaves `reaped` false, so the waiting loops ask again. ECHILD means
    // there is no child left to wait for and counts as ended, with `status` not updated.
    if (r == pid || (r < 0 && errno == ECHILD))
        reaped = true;
    return reaped;
}

bool ChildProcess::running()
{
    return !reap(WNOHANG);
}

int ChildProcess::stop(int signal)
{
    if (running())
        kill(pid, signal);
    // Blocks in waitpid() and repeats after an interruption; for a child already reaped it ends at
    // once and the stored status is returned.
    while (!reap(0)) {
    }
    return status;
}

void ChildProcess::sendSignal(int signal)
{
    if (running())
        kill(pid, signal);
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The end is checked before the deadline, so even a zero timeout gets one look.
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string ChildProcess::remainingOutput()
{
    // The five seconds are a ceiling: the pipe's closing ends the read sooner.
    return readFor(std::chrono::seconds(5));
}

std::string ChildProcess::errorOutput()
{
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (readSome(errFd, err, deadline)) {
    }
    return err;
}
