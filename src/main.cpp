#include "hirestimer.h"
#include "report.h"
#include "standardoutput.h"
#include "workloads.h"

#include <QCoreApplication>
#include <QList>

#include <iostream>

int main(int argc, char *argv[])
{
    prepareStandardOutput();
    QCoreApplication app(argc, argv);
    QList<int> source;
    QList<int> work;
    HiResTimer *timer = new HiResTimer;

    Workloads::fillSource(source);

    // Each interval holds the repetitions alone: elapsed() is read before the line is written.
    // Unrolled by the table's size, so that each repetition calls its step directly rather than
    // through the table.
#pragma GCC unroll Workloads::workloadCount
    for (const Workloads::Workload &workload : Workloads::table) {
        timer->restart();
        for (int i = 0; i < Workloads::repetitions; ++i)
            workload.step(source, work);
        const double mean = timer->elapsed() / Workloads::divisor;
        writeReportLine(std::cout, workload.label, mean);
    }

    source.clear();
    delete timer;

    // Nothing asks the loop to quit: the program waits here until it is stopped.
    return app.exec();
}
