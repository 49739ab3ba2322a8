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
void addClear(QList<int> &source, QList<int> &work);
void addSort1Clear(QList<int> &source, QList<int> &work);
void addSort2Clear(QList<int> &source, QList<int> &work);

// One timed workload: the label its report line starts with, and one repetition of it.
struct Workload {
    const char *label;
    void (*step)(QList<int> &source, QList<int> &work);
};

// Each workload's interval holds this many repetitions; its line shows the
// interval divided by `divisor`, the mean of one repetition.
constexpr int repetitions = 20;
constexpr double divisor = repetitions;

// The workloads in the order they run and their lines are written. The tests
// build the expected output from it, and the comparison's own list
// (bench/qlistcompare/workloads.py) must match it: tests/workload_facts_match.py
// holds the two against each other.
inline constexpr Workload table[] = {
    {"QList Add-Clear Time: ", addClear},
    {"QList Add-Sort1-Clear Time: ", addSort1Clear},
    {"QList Add-Sort2-Clear Time: ", addSort2Clear},
};

// How many workloads the table holds; main unrolls its loop over them by this count.
inline constexpr int workloadCount = static_cast<int>(std::size(table));

} // namespace Workloads

#endif
