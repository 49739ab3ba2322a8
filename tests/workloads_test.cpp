#include "workloads.h"

#include <gtest/gtest.h>

#include <QList>

#include <cctype>
#include <string>

namespace {

using Workloads::elementCount;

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

} // namespace
