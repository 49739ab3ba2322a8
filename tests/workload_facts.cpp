// Prints what the program's table says of its workloads, for
// workload_facts_match.py to hold against the comparison's own list: the
// repetitions, the divisor, then per workload in the table's order the function
// that callgrind counts it by and its label, tab-separated.
#include "workloads.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <string>

namespace {

// The demangled name of `function`, as callgrind shows it, from this program's
// exported symbols; a step without a symbol of its own shows as not exported.
std::string functionName(void (*function)(QList<int> &, QList<int> &))
{
    Dl_info info;
    const void *address = reinterpret_cast<const void *>(function);
    if (!dladdr(address, &info) || !info.dli_sname || info.dli_saddr != address)
        return "(not exported)";
    int status = 0;
    char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    const std::string name = status == 0 ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
}

} // namespace

int main()
{
    // Every digit of the divisor, so that no difference is rounded away.
    std::cout << std::setprecision(std::numeric_limits<double>::max_digits10);
    std::cout << "repetitions\t" << Workloads::repetitions << '\n';
    std::cout << "divisor\t" << Workloads::divisor << '\n';
    for (const Workloads::Workload &workload : Workloads::table)
        std::cout << "workload\t" << functionName(workload.step) << '\t' << workload.label << '\n';
    return 0;
}
