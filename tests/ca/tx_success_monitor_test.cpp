/*
 * Checks the report on how many handed-on transactions reached the store. Each test records hashes
 * in a BlockMonitor, runs its check with standard output captured, then compares the printed text
 * or the file of hashes that were not found. A hash counts as stored once the fixture has
 * committed a block hash for it. A check also empties the lists, so a second one starts from
 * nothing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "../db/db_fixture.h"
#include "../utils/temp_cwd.h"
#include "ca/block_monitor.h"

namespace
{
class CoutCapture
{
public:
    CoutCapture() : _old(std::cout.rdbuf(_buffer.rdbuf())) {}
    // The old buffer goes back before _buffer is destroyed; otherwise cout would keep a dangling
    // pointer.
    ~CoutCapture() { std::cout.rdbuf(_old); }
    std::string Text() const { return _buffer.str(); }

private:
    std::ostringstream _buffer;
    std::streambuf* _old;
};

class SuccessMonitorTest : public StoreTest
{
protected:
    void Store(const std::string& txHash)
    {
        DBReadWriter writer;
        ASSERT_EQ(writer.SetBlockHashByTransactionHash(txHash, std::string(64, 'b')), DBStatus::DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    TempCwd _cwd;
};
}  // namespace

TEST_F(SuccessMonitorTest, FileHoldsExactlyTheHandedOnHashesNotStored)
{
    const std::string stored1(64, '1');
    const std::string stored2(64, '2');
    const std::string lost1(64, '3');
    const std::string lost2(64, '4');
    const std::string localLost(64, '5');
    Store(stored1);
    Store(stored2);

    BlockMonitor monitor;
    monitor.addDropshippingTxVec(lost2);
    monitor.addDropshippingTxVec(stored1);
    monitor.addDropshippingTxVec(lost1);
    monitor.addDropshippingTxVec(lost2);  // recorded twice, counted twice
    monitor.addDropshippingTxVec(stored2);
    monitor.addDoHandleTxTxVec(localLost);  // local failures never reach the file
    {
        CoutCapture out;
        // The console leaves fixed notation with 8 decimals on the output; the rate keeps
        // the standard format all the same.
        const std::ios_base::fmtflags flags = std::cout.flags();
        const std::streamsize precision = std::cout.precision();
        std::cout << std::fixed << std::setprecision(8);
        monitor.checkTxSuccessRate();
        // The format flags belong to cout, not to its buffer, so the capture does not restore
        // them.
        std::cout.flags(flags);
        std::cout.precision(precision);
        // Five hashes were recorded and three are not stored, with lost2 counting twice: 2 of 5 is
        // 40%, not 40.00000000%.
        EXPECT_EQ(out.Text(),
                  "\033[32maddDropshippingTxVec Txsize:5\033[0m\n"
                  "\033[32mDropshippingTxVecFail size:3\033[0m\n"
                  "\033[32mSuccessRate:40%\033[0m\n");
    }
    EXPECT_EQ(ReadFile(BlockMonitor::kFailTxHashFile), lost2 + "\n" + lost1 + "\n" + lost2 + "\n");

    // The lists were emptied: the next check has nothing and says so.
    CoutCapture out;
    monitor.checkTxSuccessRate();
    EXPECT_EQ(ReadFile(BlockMonitor::kFailTxHashFile), "");
    EXPECT_NE(out.Text().find("no handed-on transaction recorded"), std::string::npos) << out.Text();
    EXPECT_EQ(out.Text().find("nan"), std::string::npos) << out.Text();
}

TEST_F(SuccessMonitorTest, ListsKeepTheNewestHashesUpToTheirCap)
{
    BlockMonitor monitor;
    // Numbers 0 to the cap plus 1 are recorded, two more than fit, and none is stored, so the file
    // shows the whole surviving list.
    for (size_t i = 0; i < BlockMonitor::kMaxMonitoredTxs + 2; ++i)
    {
        monitor.addDropshippingTxVec(std::to_string(i));
    }
    CoutCapture out;
    monitor.checkTxSuccessRate();
    // The escape character after the number keeps a longer number from matching by its first
    // digits.
    EXPECT_NE(out.Text().find("Txsize:" + std::to_string(BlockMonitor::kMaxMonitoredTxs) + "\033"), std::string::npos);
    const std::string file = ReadFile(BlockMonitor::kFailTxHashFile);
    EXPECT_EQ(file.substr(0, 2), "2\n");  // hashes 0 and 1 were dropped
}
