#include "workloads.h"

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <algorithm>
#else
#include <QtAlgorithms>
#endif

void Workloads::fillSource(QList<int> &source, int count)
{
    for (int n = count; n > 0; --n)
        source.append(n);
}

void Workloads::fillSource(QList<int> &source)
{
    fillSource(source, elementCount);
}

// The bound is fetched from `source` at every comparison on purpose: that is
// part of what the workloads measure.
void Workloads::forwardCopy(QList<int> &source, QList<int> &work)
{
    for (QList<int>::iterator it = source.begin(); it != source.end(); ++it)
        work.append(*it);
}

void Workloads::backwardCopy(QList<int> &source, QList<int> &work)
{
    QList<int>::iterator it = source.end();
    while (it != source.begin()) {
        --it;
        work.append(*it);
    }
}

void Workloads::sortAscending(QList<int> &work)
{
    QList<int>::iterator first = work.begin();
    QList<int>::iterator last = work.end();
    if (first == last)
        return;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    std::sort(first, last); // Qt 6 no longer has qSort
#else
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qSort(first, last);
    QT_WARNING_POP
#endif
}

void Workloads::clearWork(QList<int> &work)
{
    work.clear();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    work.squeeze(); // Qt 6's clear() keeps the capacity; Qt 5's frees it
#endif
}

// Each workload function is one repetition of what its table entry lists. The macro
// names the function once, so that no body can take another entry's steps.
#define QLISTBENCH_WORKLOAD(name)                                                                  \
    void Workloads::name(QList<int> &source, QList<int> &work)                                     \
    {                                                                                              \
        repetition<name>(source, work);                                                            \
    }

QLISTBENCH_WORKLOAD(addClear)
QLISTBENCH_WORKLOAD(addSort1Clear)
QLISTBENCH_WORKLOAD(addSort2Clear)

#undef QLISTBENCH_WORKLOAD
