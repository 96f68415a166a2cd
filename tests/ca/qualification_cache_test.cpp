// The kept reads of the qualification rule: served while the stake and investment
// records are unchanged, read again after a change, never kept from a failed or
// overtaken read, bounded in heights and addresses.
#include <gtest/gtest.h>

#include "ca/qualification_cache.h"
#include "db/stake_records_version.h"

namespace
{
// Steps on one height and one address: h ask for the height's state, H the same with
// a read that fails, M one during whose read the records change; l ask the live
// stake, L the same with a read that fails; b the records change; x the next ask
// made with the cache bypassed. The count is of store reads.
TEST(QualificationCache, ReadOncePerVersionOfTheRecords)
{
    struct Case
    {
        const char* name;
        const char* steps;
        int heightReads;
        int liveReads;
    };
    const Case cases[] = {
        {"kept while the records stay", "hhhlll", 1, 1},
        {"read again after a change", "hlbhl", 2, 2},
        {"a failed read keeps nothing", "HhhLll", 2, 2},
        {"bypassed: read, kept state left alone", "hxhhlxll", 2, 2},
        {"a change during the read: served to that call only", "Mhh", 2, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        QualificationCache cache;
        int heightReads = 0;
        int liveReads = 0;
        bool bypassNext = false;
        for (const char* step = c.steps; *step != '\0'; ++step)
        {
            SetQualificationCacheBypass(bypassNext && *step != 'x');
            bypassNext = false;
            std::shared_ptr<QualificationHeightState> state;
            switch (*step)
            {
            case 'h':
            case 'H':
            case 'M':
            {
                const char kind = *step;
                const int ret = cache.AtHeight(
                    7,
                    [&](QualificationReleases& releases) {
                        ++heightReads;
                        if (kind == 'M')
                        {
                            BumpStakeRecordsVersion();
                        }
                        releases.stakes["node"].insert("stake");
                        return kind == 'H' ? -14 : 0;
                    },
                    state);
                EXPECT_EQ(ret, kind == 'H' ? -14 : 0);
                EXPECT_EQ(state != nullptr, kind != 'H');
                if (state)
                {
                    EXPECT_EQ(state->releases.stakes.count("node"), 1u);
                }
                break;
            }
            case 'l':
            case 'L':
            {
                const bool fails = *step == 'L';
                const QualificationStake kept = cache.Live()->Get("node", [&](QualificationStake& a) {
                    ++liveReads;
                    a.stake = 5;
                    a.stakeCode = fails ? -1 : 0;
                    return !fails;
                });
                EXPECT_EQ(kept.stake, 5u);
                break;
            }
            case 'b':
                BumpStakeRecordsVersion();
                break;
            default:
                bypassNext = true;
            }
        }
        SetQualificationCacheBypass(false);
        EXPECT_EQ(heightReads, c.heightReads);
        EXPECT_EQ(liveReads, c.liveReads);
    }
}

TEST(QualificationCache, KeepsBoundedHeightsAndAddresses)
{
    QualificationCache cache;
    std::map<uint64_t, int> reads;
    auto ask = [&](uint64_t height) {
        std::shared_ptr<QualificationHeightState> state;
        ASSERT_EQ(cache.AtHeight(
                      height, [&](QualificationReleases&) { return ++reads[height], 0; }, state),
                  0);
    };
    const uint64_t asked = QualificationCache::kHeightsKept + 10;
    for (uint64_t h = 0; h < asked; ++h)
    {
        ask(h);
    }
    EXPECT_EQ(cache.HeightsKept(), QualificationCache::kHeightsKept);
    ask(0);           // among the lowest: dropped, read again
    ask(asked - 1);   // the highest: kept
    EXPECT_EQ(reads[0], 2);
    EXPECT_EQ(reads[asked - 1], 1);

    QualificationAmountsMemo memo(StakeRecordsVersion());
    std::map<std::string, int> addressReads;
    auto get = [&](const std::string& address) {
        memo.Get(address, [&](QualificationAmounts&) { return ++addressReads[address], true; });
    };
    for (size_t i = 0; i < QualificationAmountsMemo::kAddressesKept; ++i)
    {
        get("a" + std::to_string(i));
    }
    get("a0");
    EXPECT_EQ(addressReads["a0"], 1) << "within the bound every address is kept";
    get("one more");
    get("a0");
    EXPECT_EQ(addressReads["a0"], 2) << "past the bound the lot is dropped";
}
}  // namespace
