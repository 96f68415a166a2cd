// The store overlay: a transaction that gathers its records answers every read and
// leaves every stored byte as one that writes straight through; each key is read
// from the store once; gathered changes go with the transaction.
#include <random>
#include <vector>

#include "db_fixture.h"
#include "db/db_api.h"
#include "db/store_overlay.h"

namespace
{
const std::vector<std::string> kKeys = {"list", "plain", "bare", "gone", "new"};
const std::vector<std::string> kItems = {"a", "b", "c"};

// What one step answered: status and value.
struct Answer
{
    DBStatus status;
    std::string value;
    bool operator==(const Answer&) const = default;
};

// Applies the same random steps to keys under `prefix`; answers every result.
std::vector<Answer> RunSteps(DBReadWriter& db, const std::string& prefix, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Answer> answers;
    for (int step = 0; step < 40; ++step)
    {
        const std::string key = prefix + kKeys[rng() % kKeys.size()];
        const std::string item = kItems[rng() % kItems.size()];
        std::string value;
        switch (rng() % 7)
        {
        case 0:
            answers.push_back({db.WriteData(key, item + item), ""});
            break;
        case 1:
            answers.push_back({db.DeleteData(key), ""});
            break;
        case 2:
            answers.push_back({db.MergeValue(key, item, rng() % 2 == 0), ""});
            break;
        case 3:
            answers.push_back({db.RemoveMergeValue(key, item), ""});
            break;
        case 4:
        {
            std::vector<std::string> keys;
            for (const auto& k : kKeys)
            {
                keys.push_back(prefix + k);
            }
            std::vector<std::string> values;
            const DBStatus status = db.MultiReadData(keys, values);
            std::string joined;
            for (const auto& v : values)
            {
                joined += v + "|";
            }
            answers.push_back({status, joined});
            break;
        }
        default:
        {
            const DBStatus status = db.ReadData(key, value);
            answers.push_back({status, value});
            break;
        }
        }
    }
    return answers;
}

void Seed(const std::string& prefix)
{
    DBReadWriter db("seed");
    ASSERT_EQ(db.WriteData(prefix + "list", "a_b_"), DB_SUCCESS);
    ASSERT_EQ(db.WriteData(prefix + "plain", "7"), DB_SUCCESS);
    ASSERT_EQ(db.WriteData(prefix + "bare", "c"), DB_SUCCESS);
    ASSERT_EQ(db.TransactionCommit(), 0);
}

// The committed records under a prefix, keyed without it.
std::map<std::string, std::string> Under(const std::map<std::string, std::string>& all, const std::string& prefix)
{
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : all)
    {
        if (key.compare(0, prefix.size(), prefix) == 0)
        {
            out[key.substr(prefix.size())] = value;
        }
    }
    return out;
}

std::string Committed(const std::string& key)
{
    DBReader reader;
    std::string value;
    return reader.ReadData(key, value) == DB_SUCCESS ? value : "<absent>";
}
}  // namespace

using StoreOverlayTest = StoreTest;

// Random steps of every kind on stored lists, plain values, absent keys: the same
// answers at every step and the same committed bytes with the overlay as without.
TEST_F(StoreOverlayTest, RandomStepsAnswerAndStoreAsWritingStraightThrough)
{
    for (uint32_t seed = 1; seed <= 30; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string direct = "d" + std::to_string(seed) + "/";
        const std::string gathered = "o" + std::to_string(seed) + "/";
        Seed(direct);
        Seed(gathered);
        std::vector<Answer> straight;
        {
            DBReadWriter db("direct");
            straight = RunSteps(db, direct, seed);
            ASSERT_EQ(db.TransactionCommit(), 0);
        }
        std::vector<Answer> overlay;
        {
            DBReadWriter db("overlay");
            ASSERT_TRUE(db.BeginOverlay());
            overlay = RunSteps(db, gathered, seed);
            ASSERT_EQ(db.TransactionCommit(), 0);
        }
        EXPECT_TRUE(straight == overlay);
        DBDestory();
        const auto all = DumpClosedStore(_dir.string());
        ASSERT_TRUE(DBInit(_dir.string()));
        EXPECT_EQ(Under(all, gathered), Under(all, direct));
    }
}

// A gathered key is read from the store once: a value committed by another
// transaction after the first read is not seen (a transaction writing straight
// through reads the store every time and sees it).
TEST_F(StoreOverlayTest, AKeyIsReadFromTheStoreOnce)
{
    Seed("");
    auto commitOther = [](const std::string& value) {
        DBReadWriter other("other");
        ASSERT_EQ(other.WriteData("plain", value), DB_SUCCESS);
        ASSERT_EQ(other.TransactionCommit(), 0);
    };
    for (bool gather : {true, false})
    {
        SCOPED_TRACE(gather ? "overlay" : "direct");
        DBReadWriter db("reader");
        if (gather)
        {
            ASSERT_TRUE(db.BeginOverlay());
            EXPECT_FALSE(db.BeginOverlay()) << "already gathering";
        }
        std::string first;
        ASSERT_EQ(db.ReadData("plain", first), DB_SUCCESS);
        commitOther(first + "9");
        std::string second;
        ASSERT_EQ(db.ReadData("plain", second), DB_SUCCESS);
        EXPECT_EQ(second == first, gather);
    }
}

// Gathered changes reach the store only through the transaction: rolling it back
// for a fresh one or a discard forgets them; EndOverlay hands them over.
TEST_F(StoreOverlayTest, GatheredChangesGoWithTheTransaction)
{
    struct Case
    {
        const char* name;
        void (*between)(DBReadWriter&);
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"rolled back for a fresh transaction", [](DBReadWriter& db) { EXPECT_EQ(db.ReTransactionInit(), 0); }, "<absent>"},
        {"discarded", [](DBReadWriter& db) { db.DiscardOverlay(); }, "<absent>"},
        {"ended", [](DBReadWriter& db) { EXPECT_EQ(db.EndOverlay(), 0); }, "x_y_"},
        {"kept to the commit", [](DBReadWriter&) {}, "x_y_"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        const std::string key = "k" + std::to_string(i);
        DBReadWriter db("gathering");
        ASSERT_TRUE(db.BeginOverlay());
        ASSERT_EQ(db.MergeValue(key, "x"), DB_SUCCESS);
        ASSERT_EQ(db.MergeValue(key, "y"), DB_SUCCESS);
        EXPECT_EQ(Committed(key), "<absent>") << "nothing reaches the store before the commit";
        cases[i].between(db);
        ASSERT_EQ(db.TransactionCommit(), 0);
        EXPECT_EQ(Committed(key), cases[i].stored);
    }
}

// The write guards answer at the call as they do without the overlay.
TEST_F(StoreOverlayTest, GuardsAnswerAtTheCall)
{
    DBReadWriter db("guards");
    ASSERT_TRUE(db.BeginOverlay());
    std::string value;
    EXPECT_EQ(db.ReadData("", value), DB_EMPTY_KEY);
    EXPECT_EQ(db.WriteData("", "v"), DB_ERROR);
    EXPECT_EQ(db.WriteData("k", ""), DB_ERROR);
    EXPECT_EQ(db.MergeValue("k", ""), DB_ERROR);
    EXPECT_EQ(db.DeleteData(""), DB_ERROR);
    EXPECT_EQ(db.ReadData("k", value), DB_NOT_FOUND) << "a refused write leaves nothing";
}

// Only keys whose state differs from what was read are written; a key never read
// is written whatever it holds.
TEST(StoreOverlayChanges, OnlyChangedKeysAreWritten)
{
    StoreOverlay overlay;
    overlay.Load("same", true, "v");
    overlay.Put("same", "w");
    overlay.Put("same", "v");
    overlay.Load("absent", false, "");
    overlay.Erase("absent");
    overlay.Load("changed", true, "v");
    overlay.Put("changed", "w");
    overlay.Load("erased", true, "v");
    overlay.Erase("erased");
    overlay.Put("blind", "b");
    overlay.Load("blind", false, "");  // known already: keeps its own state
    std::map<std::string, std::string> writes;
    for (const auto& write : overlay.Changes())
    {
        writes[*write.key] = write.value ? *write.value : "<delete>";
    }
    const std::map<std::string, std::string> expected = {{"blind", "b"}, {"changed", "w"}, {"erased", "<delete>"}};
    EXPECT_EQ(writes, expected);
    EXPECT_FALSE(overlay.MergeItem("unknown", "a", false)) << "a list change needs the stored list";
}
