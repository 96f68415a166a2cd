// The store layer and the access objects: list values, guards, multi-reads,
// transactions, closing and fatal errors.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "db/db_api.h"
#include "db/rocksdb.h"

namespace
{
// The stored text of a key as committed; "<absent>" when there is none.
std::string Committed(const std::string& key)
{
    // A new reader per call stands outside the writer's transaction, so pending changes stay
    // invisible here.
    DBReader reader;
    std::string value;
    DBStatus ret = reader.ReadData(key, value);
    if (ret == DB_NOT_FOUND)
    {
        return "<absent>";
    }
    // Any other failure marks the test as failed instead of passing for an absent key.
    EXPECT_EQ(ret, DB_SUCCESS);
    return value;
}
}  // namespace

using ListValueTest = StoreTest;

// Each step starts from the text the previous one committed, so the order of the table matters. In
// the normalised form each item is followed by "_"; the bare item left by the first add is the
// exception, and the next rewrite turns "a" into "a_".
TEST_F(ListValueTest, AddsAndRemovesInTheStoredForm)
{
    struct Step
    {
        bool add;
        std::string item;
        bool front;
        // The committed text expected after this step.
        std::string stored;
    };
    const std::vector<Step> steps = {
        {true, "a", false, "a"},          // created by one add: the bare item
        {true, "a", false, "a_"},         // present: rewritten normalised
        {true, "b", false, "a_b_"},
        {true, "b", false, "a_b_"},
        {true, "c", true, "c_a_b_"},      // front
        {false, "a", false, "c_b_"},
        {false, "x", false, "c_b_"},      // not there: rewritten unchanged
        {false, "c", false, "b_"},
        {false, "b", false, "<absent>"},  // emptied: the key is deleted
        {false, "b", false, "<absent>"},  // absent key: success, nothing written
    };
    const std::string key = "list_key";
    for (size_t i = 0; i < steps.size(); ++i)
    {
        const Step& step = steps[i];
        // A writer per step makes each change read committed data, not its own pending writes.
        DBReadWriter writer;
        DBStatus ret = step.add ? writer.MergeValue(key, step.item, step.front) : writer.RemoveMergeValue(key, step.item);
        ASSERT_EQ(ret, DB_SUCCESS) << "step " << i;
        // Steps that change nothing must commit successfully too.
        ASSERT_EQ(writer.TransactionCommit(), 0) << "step " << i;
        EXPECT_EQ(Committed(key), step.stored) << "step " << i;
    }
}

TEST_F(ListValueTest, EmptyPiecesAreDroppedAndNormalisedOnRewrite)
{
    {
        DBReadWriter writer;
        // WriteData stores the text untouched, which allows malformed lists to be set up that the
        // list calls would not leave behind.
        ASSERT_EQ(writer.WriteData("k1", "a__b"), DB_SUCCESS);
        ASSERT_EQ(writer.WriteData("k2", "_a__b"), DB_SUCCESS);
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    DBReadWriter writer;
    // "a__b" splits into "a", an empty piece and "b". The item is already present, so the list
    // gains nothing, but the rewrite drops the empty piece and ends the text with "_".
    ASSERT_EQ(writer.MergeValue("k1", "b"), DB_SUCCESS);
    // Removing an item that is not in the list still rewrites it, so the leading and the doubled
    // separator both go.
    ASSERT_EQ(writer.RemoveMergeValue("k2", "x"), DB_SUCCESS);
    std::string value;
    ASSERT_EQ(writer.ReadData("k1", value), DB_SUCCESS);
    EXPECT_EQ(value, "a_b_");
    ASSERT_EQ(writer.ReadData("k2", value), DB_SUCCESS);
    EXPECT_EQ(value, "a_b_");
}

using GuardTest = StoreTest;

// Reads answer an empty key with DB_EMPTY_KEY, while writes answer an empty key or value with
// DB_ERROR; callers must not expect one status for both.
TEST_F(GuardTest, EmptyKeysAndValuesAreRefused)
{
    DBReadWriter writer;
    std::string value = "kept";
    std::vector<std::string> values;
    EXPECT_EQ(writer.ReadData("", value), DB_EMPTY_KEY);
    EXPECT_EQ(DBReader().ReadData("", value), DB_EMPTY_KEY);
    EXPECT_EQ(writer.MultiReadData({}, values), DB_EMPTY_KEY);
    EXPECT_EQ(DBReader().MultiReadData({}, values), DB_EMPTY_KEY);
    EXPECT_EQ(writer.WriteData("", "v"), DB_ERROR);
    EXPECT_EQ(writer.WriteData("k", ""), DB_ERROR);
    EXPECT_EQ(writer.MergeValue("k", ""), DB_ERROR);
    EXPECT_EQ(writer.RemoveMergeValue("k", ""), DB_ERROR);
    EXPECT_EQ(writer.DeleteData(""), DB_ERROR);
    // A refused write does not spoil the transaction: it still commits, and nothing is stored
    // under "k".
    ASSERT_EQ(writer.TransactionCommit(), 0);
    EXPECT_EQ(Committed("k"), "<absent>");

    // The store layer reports these refusals as Aborted.
    RocksDBReadWriter raw(MagicSingleton<RocksDB>::GetInstance(), "");
    rocksdb::Status status;
    // The raw object does not begin a transaction by itself, unlike DBReadWriter, so a write
    // before TransactionInit is refused.
    EXPECT_FALSE(raw.WriteData("k", "v", status));
    EXPECT_TRUE(status.IsAborted());  // no transaction yet
    ASSERT_TRUE(raw.TransactionInit());
    EXPECT_FALSE(raw.WriteData("k", "", status));
    EXPECT_TRUE(status.IsAborted());
    std::vector<std::string> rawValues;
    std::vector<rocksdb::Status> statuses;
    EXPECT_FALSE(raw.MultiReadData({}, rawValues, statuses));
    // With no keys there is still one status, so the reason for the refusal can be read from the
    // first entry.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].IsAborted());
    EXPECT_TRUE(raw.TransactionRollBack(status));
}

// A not-found read empties the string, so a caller reusing a variable cannot mistake an old value
// for a stored one. The reader and the transaction must agree on this.
TEST_F(GuardTest, AbsentKeyClearsTheOutput)
{
    std::string value = "stale";
    EXPECT_EQ(DBReader().ReadData("missing", value), DB_NOT_FOUND);
    EXPECT_EQ(value, "");
    value = "stale";
    EXPECT_EQ(DBReadWriter().ReadData("missing", value), DB_NOT_FOUND);
    EXPECT_EQ(value, "");
}

using MultiReadTest = StoreTest;

TEST_F(MultiReadTest, OneAbsentKeyAnswersNotFoundWithTheFoundValues)
{
    DBReadWriter writer;
    ASSERT_EQ(writer.WriteData("m1", "one"), DB_SUCCESS);
    ASSERT_EQ(writer.WriteData("m3", "three"), DB_SUCCESS);
    const std::vector<std::string> keys = {"m1", "m2", "m3"};
    // The same expectations are checked twice: first through the writer on its uncommitted
    // records, then through a separate reader after the commit.
    for (int committed = 0; committed < 2; ++committed)
    {
        std::vector<std::string> values;
        if (committed == 0)
        {
            EXPECT_EQ(writer.MultiReadData(keys, values), DB_NOT_FOUND);  // own writes
        }
        else
        {
            EXPECT_EQ(DBReader().MultiReadData(keys, values), DB_NOT_FOUND);
        }
        // There is one value per requested key, in request order, so the gap for "m2" keeps
        // "three" at index 2.
        ASSERT_EQ(values.size(), 3u);
        EXPECT_EQ(values[0], "one");
        EXPECT_EQ(values[1], "");
        EXPECT_EQ(values[2], "three");
        if (committed == 0)
        {
            // The commit belongs at the end of the first round: earlier, that round would not test
            // pending writes; without it, the second would find none of the keys.
            ASSERT_EQ(writer.TransactionCommit(), 0);
        }
    }
    std::vector<std::string> values;
    EXPECT_EQ(DBReader().MultiReadData({"m1", "m3"}, values), DB_SUCCESS);
    EXPECT_EQ(values, (std::vector<std::string>{"one", "three"}));
}

using TransactionTest = StoreTest;

// The writer leaves its scope without a commit, and its destructor must undo both the plain write
// and the list change.
TEST_F(TransactionTest, DroppedWriterRollsBack)
{
    {
        DBReadWriter writer;
        ASSERT_EQ(writer.WriteData("t", "v"), DB_SUCCESS);
        ASSERT_EQ(writer.MergeValue("l", "a"), DB_SUCCESS);
        std::string value;
        EXPECT_EQ(writer.ReadData("t", value), DB_SUCCESS);  // sees its own write
        EXPECT_EQ(value, "v");
        EXPECT_EQ(Committed("t"), "<absent>");  // others do not
    }
    EXPECT_EQ(Committed("t"), "<absent>");
    EXPECT_EQ(Committed("l"), "<absent>");
}

TEST_F(TransactionTest, CommitThenReInitCommitsBatchesSeparately)
{
    DBReadWriter writer;
    ASSERT_EQ(writer.WriteData("b1", "x"), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), 0);
    EXPECT_EQ(writer.TransactionRollBack(), 0);  // nothing open: the store is not asked
    EXPECT_EQ(Committed("b1"), "x");

    // A committed writer has no open transaction; this begins the next one on the same object.
    ASSERT_EQ(writer.ReTransactionInit(), 0);
    ASSERT_EQ(writer.WriteData("b2", "y"), DB_SUCCESS);
    // The delete and the write of "b2" belong to one batch and take effect together at the commit.
    ASSERT_EQ(writer.DeleteData("b1"), DB_SUCCESS);
    ASSERT_EQ(writer.TransactionCommit(), 0);
    EXPECT_EQ(Committed("b1"), "<absent>");
    EXPECT_EQ(Committed("b2"), "y");

    ASSERT_EQ(writer.ReTransactionInit(), 0);
    ASSERT_EQ(writer.WriteData("b3", "z"), DB_SUCCESS);
    ASSERT_EQ(writer.ReTransactionInit(), 0);  // rolls the open batch back
    // This commits the fresh, empty transaction. It succeeds, but "b3" went with the batch that
    // was rolled back.
    ASSERT_EQ(writer.TransactionCommit(), 0);
    EXPECT_EQ(Committed("b3"), "<absent>");
}

TEST_F(TransactionTest, ListKeyIsLockedUntilTheHolderEnds)
{
    // Held by pointer so the test can destroy the first writer before the third one starts.
    auto first = std::make_unique<DBReadWriter>();
    // A list change reads the old list and writes a new one, so the key stays locked until the
    // transaction ends; otherwise two writers could start from the same list and one item would be
    // lost.
    ASSERT_EQ(first->MergeValue("locked", "a"), DB_SUCCESS);
    {
        DBReadWriter second;  // waits the library's lock timeout, then fails
        EXPECT_EQ(second.MergeValue("locked", "b"), DB_ERROR);
    }
    ASSERT_EQ(first->TransactionCommit(), 0);
    first.reset();
    DBReadWriter third;
    EXPECT_EQ(third.MergeValue("locked", "b"), DB_SUCCESS);
    ASSERT_EQ(third.TransactionCommit(), 0);
    // Both items are present, so the third writer built on the list the first one committed.
    EXPECT_EQ(Committed("locked"), "a_b_");
}

// An ended transaction's object is reused by the next one: nothing of what it
// wrote or locked reaches its successor, committed or rolled back.
TEST_F(TransactionTest, AnEndedTransactionLeavesNothingToTheNextOne)
{
    {
        DBReadWriter first;
        ASSERT_EQ(first.WriteData("dropped", "x"), DB_SUCCESS);
        ASSERT_EQ(first.MergeValue("held", "a"), DB_SUCCESS);
        ASSERT_EQ(first.TransactionRollBack(), 0);
    }
    {
        DBReadWriter second;
        // If pending writes of the first transaction had survived, this commit would store
        // "dropped" as well.
        ASSERT_EQ(second.WriteData("kept", "y"), DB_SUCCESS);
        ASSERT_EQ(second.TransactionCommit(), 0);
    }
    DBReadWriter third;
    EXPECT_EQ(third.MergeValue("held", "b"), DB_SUCCESS);  // no lock left behind
    ASSERT_EQ(third.TransactionCommit(), 0);
    EXPECT_EQ(Committed("dropped"), "<absent>");
    EXPECT_EQ(Committed("kept"), "y");
    // The bare "b" shows that the rolled-back "a" is gone; had it survived, the text would be
    // "a_b_".
    EXPECT_EQ(Committed("held"), "b");
}

using StoreLifecycleTest = StoreTest;

// The transaction object kept for reuse belongs to the handle it was made on: a
// store closed and opened again begins its transactions afresh.
TEST_F(StoreLifecycleTest, TransactionsAfterAReopenRunOnTheNewHandle)
{
    auto store = MagicSingleton<RocksDB>::GetInstance();
    // The first round leaves a used transaction object on the first handle; the second must write
    // through the reopened store without touching that object. Each round closes the store again,
    // so both values also have to survive a reopen.
    for (const char* key : {"before", "after"})
    {
        {
            // The inner scope ends the writer before the store is closed.
            DBReadWriter writer;
            ASSERT_EQ(writer.WriteData(key, "v"), DB_SUCCESS);
            ASSERT_EQ(writer.TransactionCommit(), 0);
        }
        store->DestoryDB();
        rocksdb::Status status;
        ASSERT_TRUE(store->InitDB(status)) << status.ToString();
    }
    EXPECT_EQ(Committed("before"), "v");
    EXPECT_EQ(Committed("after"), "v");
}

TEST_F(StoreLifecycleTest, ClosedStoreRefusesEveryOperation)
{
    auto store = MagicSingleton<RocksDB>::GetInstance();
    rocksdb::Status status;
    // Opening twice is refused and leaves the running store usable, as the writes below show.
    EXPECT_FALSE(store->InitDB(status));  // already open

    std::string report;
    store->GetDBMemoryUsage(report);
    EXPECT_NE(report.find("cur_size_all_mem_tables: "), std::string::npos);

    // Its transaction is still open when the store closes, so the later calls test an object that
    // outlives its handle.
    DBReadWriter openWriter;
    ASSERT_EQ(openWriter.WriteData("k", "v"), DB_SUCCESS);
    store->DestoryDB();
    EXPECT_FALSE(store->IsInitSuccess());

    std::string value;
    std::vector<std::string> values;
    EXPECT_EQ(DBReader().ReadData("k", value), DB_ERROR);
    EXPECT_EQ(DBReader().MultiReadData({"k"}, values), DB_ERROR);
    EXPECT_EQ(openWriter.WriteData("k", "w"), DB_ERROR);
    EXPECT_EQ(openWriter.ReadData("k", value), DB_ERROR);
    // Commit and restart report failure as 1, where success is 0.
    EXPECT_EQ(openWriter.TransactionCommit(), 1);
    EXPECT_EQ(openWriter.ReTransactionInit(), 1);
    RocksDBReadWriter raw(store, "");
    EXPECT_FALSE(raw.TransactionInit());
    std::string closedReport;
    store->GetDBMemoryUsage(closedReport);
    // A closed store adds nothing to the report.
    EXPECT_EQ(closedReport, "");
}

// Four threads keep using the store while it is closed under them. The close must let running
// operations finish, and no operation begun after it may succeed.
TEST_F(StoreLifecycleTest, CloseWaitsForOperationsInFlight)
{
    {
        DBReadWriter writer;
        for (int i = 0; i < 50; ++i)
        {
            ASSERT_EQ(writer.WriteData("c" + std::to_string(i), std::string(1000, 'x')), DB_SUCCESS);
        }
        ASSERT_EQ(writer.TransactionCommit(), 0);
    }
    std::atomic<bool> closed{false};
    std::atomic<bool> stop{false};
    std::atomic<int> succeededAfterClose{0};
    std::atomic<int> operations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&, t]()
            {
                for (int i = 0; !stop && i < 100000; ++i)
                {
                    // Taken before the operations start: one that was already running when the
                    // close began may rightly succeed and must not be counted.
                    const bool afterClose = closed;
                    std::string value;
                    std::vector<std::string> values;
                    DBReadWriter writer;
                    // The chain stops at the first success. Once the store is closed each call has
                    // to fail, so all three are tried exactly when the result counts.
                    const bool anySucceeded = DBReader().ReadData("c" + std::to_string(i % 50), value) == DB_SUCCESS ||
                                              DBReader().MultiReadData({"c1", "c2", "c3"}, values) == DB_SUCCESS ||
                                              writer.MergeValue("w" + std::to_string(t), std::to_string(i)) == DB_SUCCESS;
                    if (afterClose && anySucceeded)
                    {
                        ++succeededAfterClose;
                    }
                    ++operations;
                }
            });
    }
    // Waits until the threads are really at work, so the close meets operations in flight.
    while (operations < 200)
    {
        std::this_thread::yield();
    }
    MagicSingleton<RocksDB>::GetInstance()->DestoryDB();
    // Set only after the close has returned; any earlier and legitimate successes would be
    // counted.
    closed = true;
    // Leaves the threads time to try the closed store before they are stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& thread : threads)
    {
        // The threads use local variables by reference, so they must end before the test returns.
        thread.join();
    }
    EXPECT_EQ(succeededAfterClose, 0);
}

TEST_F(StoreLifecycleTest, CloseWaitsForAnOperationBlockedOnAKeyLock)
{
    DBReadWriter holder;
    ASSERT_EQ(holder.MergeValue("busy", "a"), DB_SUCCESS);
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    DBStatus blocked = DB_SUCCESS;
    std::thread waiter(
        [&]()
        {
            DBReadWriter writer;
            // Set just before the blocking call; the pause further down covers the gap between
            // this flag and the actual wait.
            started = true;
            blocked = writer.MergeValue("busy", "b");  // waits for the holder's key lock
            finished = true;
        });
    while (!started)
    {
        std::this_thread::yield();
    }
    // Well inside the library's 1 s lock timeout, so the waiter is blocked now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The holder's transaction is still open but has no call running, so it does not hold up the
    // close; the waiter's call does.
    MagicSingleton<RocksDB>::GetInstance()->DestoryDB();
    // The close could only run once the blocked operation had left the handle.
    EXPECT_TRUE(finished);
    waiter.join();
    // Read after the join because this is a plain variable written by the other thread. The holder
    // never released the key, so the waiter's call failed.
    EXPECT_EQ(blocked, DB_ERROR);
    EXPECT_EQ(holder.TransactionCommit(), 1);
}

using StoreDeathTest = StoreDeathTestBase;

TEST_F(StoreDeathTest, BackgroundErrorEndsTheProcessWith255)
{
    // In this style the child process runs the test program afresh instead of continuing a fork,
    // which matters because the store starts threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child. A store that fails to open leaves with 1, so a setup problem
    // cannot pass for the expected 255. If the listener did not end the process, the block would
    // finish after the 30 second sleep and the check would fail.
    EXPECT_EXIT(
        {
            if (!OpenStore())
            {
                _exit(1);
            }
            BackgroundErrorListener listener;
            rocksdb::Status status = rocksdb::Status::IOError("disk gone");
            listener.OnBackgroundError(rocksdb::BackgroundErrorReason::kFlush, &status);
            // The listener returns at once; the process ends from another thread.
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(255), "");
    // A missing status object must neither crash the listener nor keep it from ending the process
    // with the same code.
    EXPECT_EXIT(
        {
            if (!OpenStore())
            {
                _exit(1);
            }
            BackgroundErrorListener listener;
            listener.OnBackgroundError(rocksdb::BackgroundErrorReason::kCompaction, nullptr);
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(255), "");
}

TEST_F(StoreDeathTest, FatalReadErrorPathClosesAndEndsWith255)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The writer's transaction is still open when the exit begins, and that must not block the
    // close. No sleep follows: if the call returned, the block would end normally and the check
    // would fail.
    EXPECT_EXIT(
        {
            if (!OpenStore())
            {
                _exit(1);
            }
            DBReadWriter writer;
            writer.WriteData("k", "v");
            DBFatalExit();
        },
        ::testing::ExitedWithCode(255), "");
}
