/*
 * Picks one node from the signers of a stored block so that other nodes can repeat the pick. On
 * the issuing side, GetBlockPackager makes a proof and puts it in the Vrf with the reference
 * block's hash; both IsVrfVerifyNode forms replay that record through CheckIssuingNode. The period
 * side needs no proof: CalculateThePackerByTime gets a signer list from GetVrfDataSourceByTime and
 * indexes it by a hash of the period start. GetBlockPackager and GetVrfDataSourceByTime both rely
 * on the fixed order of BlocksAtHeight, which makes nodes holding the same blocks agree.
 */
#include "ca/block_packager.h"

#include <algorithm>
#include <iostream>

#include <openssl/evp.h>

#include "ca/packager_candidates_cache.h"
#include "ca/vrf.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
enum class ReadBlocks
{
    Ok,
    NoHashes,   // the height's hash list cannot be read
    Unreadable  // a listed block is missing or does not parse
};

// The blocks stored at `height`, earliest first; equal times by hash, ascending.
ReadBlocks BlocksAtHeight(DBReader& reader, uint64_t height, std::vector<CBlock>& blocks)
{
    std::vector<std::string> hashes;
    if (reader.GetBlockHashsByBlockHeight(height, hashes) != DB_SUCCESS)
    {
        return ReadBlocks::NoHashes;
    }
    for (const auto& hash : hashes)
    {
        std::string raw;
        CBlock block;
        if (reader.GetBlockByBlockHash(hash, raw) != DB_SUCCESS || !block.ParseFromString(raw))
        {
            // One bad block fails the whole height: with it left out, another block could come
            // first and this node would choose differently from its peers. `blocks` then holds an
            // unsorted part of the height.
            return ReadBlocks::Unreadable;
        }
        blocks.push_back(std::move(block));
    }
    std::sort(blocks.begin(), blocks.end(), [](const CBlock& a, const CBlock& b) {
        return a.time() != b.time() ? a.time() < b.time() : a.hash() < b.hash();
    });
    // A readable but empty hash list also ends here, with `blocks` empty, so a caller that takes
    // front() has to test for that.
    return ReadBlocks::Ok;
}

// The part both forms of the issuing-node check share; codes of the by-identity form.
int CheckIssuingNode(const CTransaction& tx, const Vrf& vrf, const std::string& underTest)
{
    DEBUGLOG("Issuing transaction verification tx hash = {}", tx.hash());
    std::string blockHash;
    int range = 0;
    getVrfdata(vrf, blockHash, range);

    const std::string& pub = vrf.vrfsign().pub();
    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(pub, key))
    {
        ERRORLOG("vrf pub str is empty = {} ", pub.size());
        return -2;
    }
    std::string output;
    // The verification fills `output`, so the index further down follows from the proof and not
    // from a number the message claims.
    const int verified =
        MagicSingleton<VRF>::GetInstance()->VerifyVRF(key, CalcTxVrfInput(tx), output, vrf.vrfsign().sign());
    // Released before the result is tested, so that the failure return does not leak the key.
    EVP_PKEY_free(key);
    if (verified != 0)
    {
        ERRORLOG("\033[31mVerify VRF Info fail\033[0m");
        return -3;
    }

    DBReader reader;
    std::vector<std::string> candidates;
    switch (MagicSingleton<PackagerCandidatesCache>::GetInstance()->CandidatesOf(reader, blockHash, candidates))
    {
    case 0:
        break;
    case -1:
        // Logged by the cache, with the hash.
        return -4;
    default:
        return -5;
    }
    // The pick below uses a number drawn for 5 candidates as an index, so a shorter list has to be
    // refused first.
    if (candidates.size() < static_cast<size_t>(kPackagerCandidates))
    {
        ERRORLOG("target addrs block sign size = {} ", candidates.size());
        return -6;
    }
    const std::string& designated = candidates[VRF::GetRandNum(output, kPackagerCandidates)];
    if (designated != underTest)
    {
        ERRORLOG("Issuing node = {} not equal target node = {}", underTest, designated);
        return -7;
    }
    return 0;
}
}  // namespace

std::string CalcTxVrfInput(const CTransaction& tx)
{
    std::string input;
    for (const auto& vin : tx.utxo().vin())
    {
        // The hashes are joined without a separator: previous hashes aa and bb at time 17 give
        // aabb17. Chooser and checker must build the same string, or the proof does not verify.
        for (const auto& prev : vin.prevout())
        {
            input += prev.hash();
        }
    }
    return input + std::to_string(tx.time());
}

std::vector<std::string> PackagerCandidates(const CBlock& block)
{
    std::vector<std::string> out;
    // A block with 5 signatures yields three addresses, from indexes 2, 3 and 4; one with 9
    // signatures still stops after index 6.
    for (int i = kPackagerFirstSignIndex; i < block.sign_size() && i < kPackagerFirstSignIndex + kPackagerCandidates;
         ++i)
    {
        out.push_back(GenerateAddr(block.sign(i).pub()));
    }
    return out;
}

int GetBlockPackager(std::string& packager, const std::string& input, Vrf& vrf)
{
    // Only whether the address is found matters; the node record itself is dropped.
    return GetBlockPackager(packager, input, vrf, [](const std::string& address) {
        Node node;
        return MagicSingleton<PeerNode>::GetInstance()->FindNode(address, node);
    });
}

int GetBlockPackager(std::string& packager, const std::string& input, Vrf& vrf,
                     const std::function<bool(const std::string&)>& isPeer)
{
    DBReader reader;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) != DB_SUCCESS)
    {
        ERRORLOG("db get top failed!!");
        return -1;
    }
    // A top of 50 gives height 40, while a top of 49 is used as it is. The subtraction cannot
    // wrap, since it happens only from 50 upwards.
    const uint64_t height = top > kPackagerReferenceMinTop ? top - kPackagerReferenceDepth : top;
    std::vector<CBlock> blocks;
    if (BlocksAtHeight(reader, height, blocks) != ReadBlocks::Ok || blocks.empty())
    {
        ERRORLOG("no readable block at reference height {}", height);
        return -2;
    }
    // The earliest block of the height. This refers into `blocks`, which must stay unchanged while
    // `reference` is in use.
    const CBlock& reference = blocks.front();

    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0)
    {
        ERRORLOG("packager choice: no default account");
        return -3;
    }
    std::string output;
    std::string proof;
    const int created = MagicSingleton<VRF>::GetInstance()->CreateVRF(account.GetKey(), input, output, proof);
    if (created != 0)
    {
        std::cout << "error create:" << created << std::endl;
        return -4;
    }

    const std::vector<std::string> candidates = PackagerCandidates(reference);
    if (candidates.size() < static_cast<size_t>(kPackagerCandidates))
    {
        ERRORLOG("reference block {} has {} candidates", reference.hash(), candidates.size());
        return -5;
    }
    const uint32_t index = VRF::GetRandNum(output, kPackagerCandidates);
    // Written before the two tests below, so -6 and -7 leave the refused address in `packager`.
    // `vrf` stays untouched until both have passed.
    packager = candidates[index];
    if (packager == account.GetAddr())
    {
        ERRORLOG("packager choice is the node itself");
        return -6;
    }
    if (!isPeer(packager))
    {
        ERRORLOG("packager = {}  is not online", packager);
        return -7;
    }

    std::cout << "block randNum: " << index << std::endl;
    std::cout << "packager: 0x" << packager << std::endl;
    DEBUGLOG("GetBlockPackager {}", packager);

    // The record names the block by hash, so a checker need not work out the reference height
    // again from its own top, which may have moved on.
    vrf.mutable_vrfdata()->set_hash(reference.hash());
    vrf.mutable_vrfdata()->set_range(0);
    vrf.mutable_vrfdata()->set_percentage(0);
    SetVrf(vrf, proof, account.GetPubStr());
    std::cout << "**********VRF Generated the number end**********************" << std::endl;
    return 0;
}

int IsVrfVerifyNode(const CTransaction& tx, const Vrf& vrf)
{
    return CheckIssuingNode(tx, vrf, tx.identity());
}

int IsVrfVerifyNode(const std::string& address, const std::shared_ptr<TxMsgReq>& msg)
{
    CTransaction tx;
    if (!msg || !tx.ParseFromString(msg->txmsginfo().tx()))
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return -1;
    }
    const int ret = CheckIssuingNode(tx, msg->vrfinfo(), address);
    // Shifted by one because -1 already means a parse failure here: an invalid proof, -3 from the
    // shared check, is returned as -4.
    return ret == 0 ? 0 : ret - 1;
}

int GetVrfDataSourceByTime(const uint64_t& time, const uint64_t& height, std::string& hash,
                           std::vector<std::string>& list)
{
    auto timeUtil = MagicSingleton<TimeUtil>::GetInstance();
    const uint64_t periodStart = timeUtil->GetTheTimestampPerUnitOfTime(time);
    // A period start below 10 s has no cutoff above 0: no block can precede it.
    const uint64_t cutoff = periodStart >= kPackagerPeriod ? periodStart - kPackagerPeriod : 0;

    DBReader reader;
    // Nothing is stored above the top: a height claimed above it starts the walk
    // there instead of reading one empty height after another down to it.
    uint64_t start = height;
    uint64_t top = 0;
    if (reader.GetBlockTop(top) == DBStatus::DB_SUCCESS)
    {
        start = std::min(height, top);
    }
    else
    {
        ERRORLOG("GetVrfDataSourceByTime: own top unreadable, walking down from {}", height);
    }
    bool found = false;
    CBlock source;
    // `next` runs one ahead of the height: a start of 3 visits 3, 2, 1 and 0, then ends at next 0.
    // An unsigned height counted down directly would wrap below 0 instead of ending the loop.
    for (uint64_t next = start + 1; next > 0 && !found; --next)
    {
        const uint64_t h = next - 1;
        std::vector<CBlock> blocks;
        const ReadBlocks read = BlocksAtHeight(reader, h, blocks);
        if (read == ReadBlocks::NoHashes)
        {
            continue;
        }
        if (read == ReadBlocks::Unreadable)
        {
            ERRORLOG("a block at height {} cannot be read", h);
            // Unlike a height without a hash list, this one is not passed over: the walk could
            // then settle on an older block than nodes that can read it.
            return -2;
        }
        // Latest first; among equal times the lowest hash, as in the earliest-first order.
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const CBlock& a, const CBlock& b) { return a.time() > b.time(); });
        for (const auto& block : blocks)
        {
            // With a period start of 30000000 the cutoff is 20000000: a block stamped 19999999
            // qualifies, one stamped 20000000 does not. The first hit is the latest that qualifies
            // at this height.
            if (block.time() < cutoff)
            {
                // Copied because `blocks` ends with this pass of the outer loop.
                source = block;
                found = true;
                DEBUGLOG("GetVrfDataSourceByTime block hash : {}, timestamp :{} ", block.hash().substr(0, 6),
                         timeUtil->FormatUTCTimestamp(periodStart));
                break;
            }
        }
    }
    if (!found)
    {
        ERRORLOG("No target block found");
        return -3;
    }
    if (source.txs_size() == 0)
    {
        ERRORLOG("GetVrfDataSourceByTime The transactions in the block are empty");
        return -4;
    }
    const CTransaction& first = source.txs(0);
    hash = first.hash();
    DEBUGLOG("GetVrfDataSourceByTime tx hash : {} ", hash);
    // Entries are added behind whatever `list` already holds, so a caller that indexes it by
    // signature has to pass it in empty.
    for (const auto& sign : first.verifysign())
    {
        list.push_back(GenerateAddr(sign.pub()));
    }
    // The count must match exactly, so 12 and 14 both fail. CalculateThePackerByTime depends on
    // this when it indexes the list with a number drawn for 13.
    if (first.verifysign_size() != static_cast<int>(kPackagerDataSourceSize))
    {
        ERRORLOG("There are less than 35 data sources");
        return -5;
    }
    return 0;
}

int CalculateThePackerByTime(const uint64_t& time, const uint64_t& height, std::string& packager, std::string&,
                             std::string& hash)
{
    std::vector<std::string> list;
    const int ret = GetVrfDataSourceByTime(time, height, hash, list);
    if (ret != 0)
    {
        ERRORLOG("GetTheVrfDataSourceByTime error ret : {}", ret);
        // The codes -2 to -5 all become -1 here; `hash` may already have been written by then.
        return -1;
    }
    const uint64_t periodStart = MagicSingleton<TimeUtil>::GetInstance()->GetTheTimestampPerUnitOfTime(time);
    // All times with the same period start share this seed. The packager can still differ with
    // `height`, which decides where the search for the source block begins.
    const std::string seed = Getsha256hash(std::to_string(periodStart));
    packager = list[VRF::GetRandNum(seed, kPackagerDataSourceSize)];
    return 0;
}
