#ifndef WORKLOADS_H
#define WORKLOADS_H

#include <QList>

#include <iterator>

// The list steps the benchmark times. Each workload function is one repetition:
// it expects an empty `work` and leaves it empty with its storage released.
namespace Workloads {

constexpr int elementCount = 5000;

// Appends count down to 1, so the list starts out in descending order.
void fillSource(QList<int> &source, int count);

// The program's own source: elementCount down to 1.
void fillSource(QList<int> &source);

// Append every element of `source` to `work`, one append each, walking
// `source` front to back or back to front.
void forwardCopy(QList<int> &source, QList<int> &work);
void backwardCopy(QList<int> &source, QList<int> &work);

// Sorts `work` in place into ascending order.
void sortAscending(QList<int> &work);

// Empties `work` and releases its storage, so the next fill grows from nothing.
void clearWork(QList<int> &work);

// Kept apart and out of line: callgrind counts the workloads by these names.
// Each is one `repetition` of the steps its entry in `table` lists.
void addClear(QList<int> &source, QList<int> &work);
void addSort1Clear(QList<int> &source, QList<int> &work);
void addSort2Clear(QList<int> &source, QList<int> &work);

// The order a repetition appends the source in.
enum class CopyOrder { frontToBack, backToFront };

// What one repetition does: append the source in `copy` order, sort when `sorts`,
// then always clear the list.
struct Steps {
    CopyOrder copy;
    bool sorts;
};

using Repetition = void (*)(QList<int> &source, QList<int> &work);

// One timed workload: the label its report line starts with, one repetition of
// it, and the steps that repetition is made of.
struct Workload {
    const char *label;
    Repetition step;
    Steps steps;
};

// Each workload's interval holds this many repetitions; its line shows the
// interval divided by `divisor`, the mean of one repetition.
constexpr int repetitions = 20;
constexpr double divisor = repetitions;

// The workloads in the order they run and their lines are written. The tests
// build the expected output from it, and the comparison's own list
// (bench/qlistcompare/model/workloads.py) must match it: tests/workload_facts_match.py
// holds the two against each other.
inline constexpr Workload table[] = {
    {"QList Add-Clear Time: ", addClear, {CopyOrder::frontToBack, false}},
    {"QList Add-Sort1-Clear Time: ", addSort1Clear, {CopyOrder::frontToBack, true}},
    {"QList Add-Sort2-Clear Time: ", addSort2Clear, {CopyOrder::backToFront, true}},
};

// How many workloads the table holds; main unrolls its loop over them by this count.
inline constexpr int workloadCount = static_cast<int>(std::size(table));

// Whether two workload functions are the same one, matched as template arguments:
// GCC cannot compare the addresses of two functions at compile time under
// -fsanitize=undefined.
template <Repetition a, Repetition b> inline constexpr bool sameFunction = false;
template <Repetition a> inline constexpr bool sameFunction<a, a> = true;

// The steps the table gives `workload`. For a function missing from the table the
// search runs past the table's end, which does not compile.
template <Repetition workload, int i = 0> constexpr Steps stepsOf()
{
    if constexpr (sameFunction<table[i].step, workload>)
        return table[i].steps;
    else
        return stepsOf<workload, i + 1>();
}

// The functions a repetition's steps call. Tests build repetitions on recording
// ones; the program's are resolved at compile time into direct calls.
struct StepFunctions {
    void (*forwardCopy)(QList<int> &source, QList<int> &work);
    void (*backwardCopy)(QList<int> &source, QList<int> &work);
    void (*sort)(QList<int> &work);
    void (*clear)(QList<int> &work);
};

inline constexpr StepFunctions listSteps{forwardCopy, backwardCopy, sortAscending, clearWork};

// One repetition of `workload`, made of the steps its table entry lists. Each
// workload function is this and nothing else (workloads.cpp), so that what it
// does is what the table says. Always inlined: the workload function then holds
// the same direct calls as one written out step by step, and GCC places the
// functions as it did those.
template <Repetition workload, const StepFunctions &functions = listSteps>
[[gnu::always_inline]] inline void repetition(QList<int> &source, QList<int> &work)
{
    constexpr Steps steps = stepsOf<workload>();
    if constexpr (steps.copy == CopyOrder::frontToBack)
        functions.forwardCopy(source, work);
    else
        functions.backwardCopy(source, work);
    if constexpr (steps.sorts)
        functions.sort(work);
    functions.clear(work);
}

} // namespace Workloads

#endif
