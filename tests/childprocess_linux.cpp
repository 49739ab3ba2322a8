#include "childprocess.h"

#include <fstream>
#include <sys/syscall.h>
#include <thread>

namespace {

// The number of the system call the process sleeps in, or -1 while it runs.
long currentSyscall(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number))
        return -1; // "running", or the process is gone
    return number;
}

bool isPoll(long number)
{
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

} // namespace

bool ChildProcess::waitsInEventLoop(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (isPoll(currentSyscall(pid)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
