#include "workloads.h"

#include <gtest/gtest.h>

#include <QList>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace {

using Workloads::elementCount;
using Workloads::Repetition;

QList<int> ascending()
{
    QList<int> list;
    for (int n = 1; n <= elementCount; ++n)
        list.append(n);
    return list;
}

QList<int> descending()
{
    QList<int> list;
    for (int n = elementCount; n > 0; --n)
        list.append(n);
    return list;
}

// An empty list that still owns an allocation would make the next repetition
// skip the regrowth that the workloads are meant to time.
::testing::AssertionResult holdsNoStorage(const QList<int> &list)
{
    if (!list.isEmpty())
        return ::testing::AssertionFailure() << "list has " << list.size() << " elements";
    if (!list.isSharedWith(QList<int>()))
        return ::testing::AssertionFailure() << "empty list still owns storage";
    return ::testing::AssertionSuccess();
}

class WorkloadsTest : public ::testing::Test
{
protected:
    void SetUp() override { Workloads::fillSource(source); }

    QList<int> source;
    QList<int> work;
};

TEST_F(WorkloadsTest, SourceHoldsElementCountDownToOne)
{
    EXPECT_EQ(source, descending());
}

TEST(FillSourceTest, AppendsCountDownToOneAfterWhatIsThere)
{
    const struct {
        int count;
        QList<int> expected;
    } cases[] = {
        {0, QList<int>() << 7},
        {1, QList<int>() << 7 << 1},
        {3, QList<int>() << 7 << 3 << 2 << 1},
    };
    for (const auto &c : cases) {
        QList<int> source;
        source << 7;
        Workloads::fillSource(source, c.count);
        EXPECT_EQ(source, c.expected) << "count " << c.count;
    }
}

TEST_F(WorkloadsTest, ForwardCopyThenSortGivesAscending)
{
    Workloads::forwardCopy(source, work);
    EXPECT_EQ(work, source);
    Workloads::sortAscending(work);
    EXPECT_EQ(work, ascending());
    EXPECT_EQ(source, descending());
}

TEST_F(WorkloadsTest, BackwardCopyIsAscendingAndSortKeepsIt)
{
    Workloads::backwardCopy(source, work);
    EXPECT_EQ(work, ascending());
    Workloads::sortAscending(work);
    EXPECT_EQ(work, ascending());
    EXPECT_EQ(source, descending());
}

TEST_F(WorkloadsTest, SortOfEmptyListLeavesItEmpty)
{
    Workloads::sortAscending(work);
    EXPECT_TRUE(work.isEmpty());
}

TEST_F(WorkloadsTest, SortComparesAsSignedIntegers)
{
    work << 3 << -1 << 2147483647 << -2147483647 - 1 << 0;
    Workloads::sortAscending(work);
    EXPECT_EQ(work, (QList<int>() << -2147483647 - 1 << -1 << 0 << 3 << 2147483647));
}

TEST_F(WorkloadsTest, ClearWorkReleasesStorage)
{
    Workloads::forwardCopy(source, work);
    Workloads::clearWork(work);
    EXPECT_TRUE(holdsNoStorage(work));
}

// Every workload the program times, by its index in the table; each case is named after its
// label without the characters that test names may not hold.
class RepetitionTest : public WorkloadsTest, public ::testing::WithParamInterface<int>
{
};

std::string caseName(const ::testing::TestParamInfo<int> &info)
{
    std::string name;
    for (const char *c = Workloads::table[info.param].label; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    }
    return name;
}

TEST_P(RepetitionTest, LeavesWorkEmptyWithoutStorageAndSourceIntact)
{
    for (int i = 0; i < 3; ++i) {
        Workloads::table[GetParam()].step(source, work);
        EXPECT_TRUE(holdsNoStorage(work)) << "after repetition " << i;
    }
    EXPECT_EQ(source, descending());
}

INSTANTIATE_TEST_SUITE_P(Workloads, RepetitionTest, ::testing::Range(0, Workloads::workloadCount),
                         caseName);

// What a recording step saw of `work` once the program's own step had run on it.
struct Snapshot {
    std::string step;
    std::vector<int> contents;
    const int *storage; // where the elements are; null when there are none
    bool ownsStorage;
};

std::vector<Snapshot> recorded;

const int *storageOf(const QList<int> &list)
{
    return list.isEmpty() ? nullptr : &*list.cbegin();
}

// Read through const iterators only: a copy of `work` would share its storage and make
// the next step detach it.
void record(const char *step, const QList<int> &work)
{
    recorded.push_back({step, std::vector<int>(work.cbegin(), work.cend()), storageOf(work),
                        !work.isSharedWith(QList<int>())});
}

void recordForwardCopy(QList<int> &source, QList<int> &work)
{
    Workloads::listSteps.forwardCopy(source, work);
    record("copy front to back", work);
}

void recordBackwardCopy(QList<int> &source, QList<int> &work)
{
    Workloads::listSteps.backwardCopy(source, work);
    record("copy back to front", work);
}

void recordSort(QList<int> &work)
{
    Workloads::listSteps.sort(work);
    record("sort", work);
}

void recordClear(QList<int> &work)
{
    Workloads::listSteps.clear(work);
    record("clear", work);
}

constexpr Workloads::StepFunctions recordingSteps{recordForwardCopy, recordBackwardCopy, recordSort,
                                                  recordClear};

// Each table entry's repetition, built as its workload function builds it but on the
// recording steps.
template <std::size_t... index>
constexpr std::array<Repetition, sizeof...(index)>
recordingRepetitions(std::index_sequence<index...>)
{
    return {Workloads::repetition<Workloads::table[index].step, recordingSteps>...};
}

constexpr auto recordingRepetition =
    recordingRepetitions(std::make_index_sequence<Workloads::workloadCount>());

// The workloads as the README's table describes them, by label: the order the
// source is appended in and whether the list is sorted.
struct IntendedSteps {
    const char *label;
    Workloads::CopyOrder copy;
    bool sorts;
};

constexpr IntendedSteps intendedSteps[] = {
    {"QList Add-Clear Time: ", Workloads::CopyOrder::frontToBack, false},
    {"QList Add-Sort1-Clear Time: ", Workloads::CopyOrder::frontToBack, true},
    {"QList Add-Sort2-Clear Time: ", Workloads::CopyOrder::backToFront, true},
};

const IntendedSteps *intendedStepsOf(const std::string &label)
{
    for (const IntendedSteps &steps : intendedSteps) {
        if (label == steps.label)
            return &steps;
    }
    return nullptr;
}

std::vector<std::string> stepNames(const std::vector<Snapshot> &snapshots)
{
    std::vector<std::string> names;
    for (const Snapshot &snapshot : snapshots)
        names.push_back(snapshot.step);
    return names;
}

class StepsTest : public ::testing::TestWithParam<int>
{
};

// The program's own source, and one whose appends in either order and whose sorted
// form all differ, so that a missing sort or a copy the wrong way round shows.
TEST_P(StepsTest, AppendsInItsOrderSortsInPlaceWhenItSortsThenReleasesTheList)
{
    const Workloads::Workload &workload = Workloads::table[GetParam()];
    const IntendedSteps *intended = intendedStepsOf(workload.label);
    ASSERT_NE(intended, nullptr) << "no intended steps for \"" << workload.label << '"';

    const struct {
        const char *name;
        QList<int> source;
    } cases[] = {
        {"the program's source", descending()},
        {"an unordered source", QList<int>() << 3 << 1 << 4 << 1 << 5 << 9 << 2 << 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QList<int> source(c.source.cbegin(), c.source.cend());
        QList<int> work;
        recorded.clear();
        recordingRepetition[GetParam()](source, work);

        std::vector<std::string> steps;
        steps.push_back(intended->copy == Workloads::CopyOrder::frontToBack ? "copy front to back"
                                                                            : "copy back to front");
        if (intended->sorts)
            steps.push_back("sort");
        steps.push_back("clear");
        ASSERT_EQ(stepNames(recorded), steps);

        std::vector<int> appended(c.source.cbegin(), c.source.cend());
        if (intended->copy == Workloads::CopyOrder::backToFront)
            std::reverse(appended.begin(), appended.end());
        const Snapshot &copied = recorded.front();
        EXPECT_EQ(copied.contents, appended);
        EXPECT_TRUE(copied.ownsStorage);
        EXPECT_NE(copied.storage, storageOf(source)) << "the copy shares the source's storage";

        if (intended->sorts) {
            const Snapshot &sorted = recorded[1];
            std::sort(appended.begin(), appended.end());
            EXPECT_EQ(sorted.contents, appended);
            EXPECT_EQ(sorted.storage, copied.storage) << "the sort moved the list";
        }

        const Snapshot &cleared = recorded.back();
        EXPECT_TRUE(cleared.contents.empty());
        EXPECT_FALSE(cleared.ownsStorage);
        EXPECT_TRUE(holdsNoStorage(work));
        EXPECT_EQ(source, c.source);
    }
}

INSTANTIATE_TEST_SUITE_P(Workloads, StepsTest, ::testing::Range(0, Workloads::workloadCount),
                         caseName);

} // namespace
