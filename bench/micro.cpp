#include "hirescounter.h"
#include "hirestimer.h"
#include "workloads.h"

#include <benchmark/benchmark.h>

#include <QList>

#include <cstdint>

namespace {

using Repetition = void (*)(QList<int> &source, QList<int> &work);

void BM_CounterRead(benchmark::State &state)
{
    for (auto _ : state) {
        std::int64_t ticks = HiResCounter::read();
        benchmark::DoNotOptimize(ticks);
    }
}
BENCHMARK(BM_CounterRead);

// Should come out near two counter reads: the timer's own arithmetic is noise.
void BM_TimerRestartElapsed(benchmark::State &state)
{
    HiResTimer timer;
    for (auto _ : state) {
        timer.restart();
        double seconds = timer.elapsed();
        benchmark::DoNotOptimize(seconds);
    }
}
BENCHMARK(BM_TimerRestartElapsed);

// One repetition per iteration on a source of range(0) elements, as the
// program runs it; the source is filled outside the timed loop.
void runRepetitions(benchmark::State &state, Repetition repetition)
{
    const int count = int(state.range(0));
    QList<int> source;
    QList<int> work;
    Workloads::fillSource(source, count);
    for (auto _ : state) {
        repetition(source, work);
        benchmark::ClobberMemory();
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_AddClear(benchmark::State &state)
{
    runRepetitions(state, Workloads::addClear);
}

void BM_AddSort1Clear(benchmark::State &state)
{
    runRepetitions(state, Workloads::addSort1Clear);
}

void BM_AddSort2Clear(benchmark::State &state)
{
    runRepetitions(state, Workloads::addSort2Clear);
}

// The program's own size first, then the range the complexity fit runs over.
void elementCounts(benchmark::internal::Benchmark *benchmark)
{
    benchmark->Arg(Workloads::elementCount);
    benchmark->RangeMultiplier(2)->Range(1 << 8, 1 << 20);
    benchmark->Complexity();
}

BENCHMARK(BM_AddClear)->Apply(elementCounts);
BENCHMARK(BM_AddSort1Clear)->Apply(elementCounts);
BENCHMARK(BM_AddSort2Clear)->Apply(elementCounts);

} // namespace

BENCHMARK_MAIN();
