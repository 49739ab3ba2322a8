#include "hirestimer.h"
#include "report.h"
#include "standardoutput.h"
#include "workloads.h"

#include <QCoreApplication>
#include <QList>

#include <iostream>

namespace {
constexpr int repetitions = 20;
constexpr double divisor = 20.0;
} // namespace

int main(int argc, char *argv[])
{
    prepareStandardOutput();
    QCoreApplication app(argc, argv);
    QList<int> source;
    QList<int> work;
    HiResTimer *timer = new HiResTimer;

    Workloads::fillSource(source);

    // Each interval holds the repetitions alone: elapsed() is read before the line is written.
    timer->restart();
    for (int i = 0; i < repetitions; ++i)
        Workloads::addClear(source, work);
    double mean = timer->elapsed() / divisor;
    writeReportLine(std::cout, "QList Add-Clear Time: ", mean);

    timer->restart();
    for (int i = 0; i < repetitions; ++i)
        Workloads::addSort1Clear(source, work);
    mean = timer->elapsed() / divisor;
    writeReportLine(std::cout, "QList Add-Sort1-Clear Time: ", mean);

    timer->restart();
    for (int i = 0; i < repetitions; ++i)
        Workloads::addSort2Clear(source, work);
    mean = timer->elapsed() / divisor;
    writeReportLine(std::cout, "QList Add-Sort2-Clear Time: ", mean);

    source.clear();
    delete timer;

    // Nothing asks the loop to quit: the program waits here until it is stopped.
    return app.exec();
}
