#include "childprocess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

void makePipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
}

} // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args)
{
    int outPipe[2];
    int errPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
    if (rc != 0)
        throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess()
{
    if (!reaped)
        stop(SIGKILL);
    close(outFd);
    close(errFd);
}

bool ChildProcess::readSome(int fd, std::string &into,
                            std::chrono::steady_clock::time_point deadline)
{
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

bool ChildProcess::running()
{
    if (reaped)
        return false;
    if (waitpid(pid, &status, WNOHANG) == pid)
        reaped = true;
    return !reaped;
}

int ChildProcess::stop(int signal)
{
    if (running())
        kill(pid, signal);
    while (!reaped) {
        if (waitpid(pid, &status, 0) == pid)
            reaped = true;
        else if (errno != EINTR)
            break;
    }
    return status;
}

std::string ChildProcess::errorOutput()
{
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (readSome(errFd, err, deadline)) {
    }
    return err;
}
