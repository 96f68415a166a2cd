#include "ca/block_build.h"

#include <map>

#include "ca/algorithm.h"
#include "ca/block_flow.h"
#include "ca/block_sign.h"
#include "ca/block_stroage.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/txhelper.h"
#include "ca/vrf.h"
#include "common/global.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

namespace
{
constexpr int kAgentTypeVrf = 1;

// The VRF records a block message carries for one "Tx" transaction.
struct TxVrfRecords
{
    Vrf signerChoice;
    bool relayed = false;  // its issuing node was VRF-chosen: `issuing` is carried too
    Vrf issuing;
};

// Reads the cached records of `tx`. 0; -2 no signer-choice record ("getVrfInfo
// failed!"), -3 no issuing-node record for a transaction the build height counts as
// relayed by a VRF-chosen agent ("getTxVrfInfo failed!").
int ReadVrfRecords(const CTransaction& tx, const std::string& txHash, uint64_t buildHeight,
                   const BlockBuildServices& s, TxVrfRecords& out)
{
    auto vrf = MagicSingleton<VRF>::GetInstance();
    std::pair<std::string, Vrf> record;
    if (!vrf->getVrfInfo(txHash, record))
    {
        ERRORLOG("getVrfInfo failed! tx hash {}", txHash);
        return -2;
    }
    out.signerChoice = record.second;
    out.relayed = s.agentType(tx, buildHeight) == kAgentTypeVrf;
    if (!out.relayed)
    {
        return 0;
    }
    if (!vrf->getTxVrfInfo(txHash, record))
    {
        ERRORLOG("getTxVrfInfo failed! tx hash {}", txHash);
        return -3;
    }
    out.issuing = record.second;
    return 0;
}
}  // namespace

BlockBuildServices BlockBuildServices::Default()
{
    BlockBuildServices s;
    s.create = BlockCreateView::Default();
    s.forceSeek = [](uint64_t height) { MagicSingleton<BlockStroage>::GetInstance()->ForceCommitSeekTask(height); };
    s.agentType = [](const CTransaction& tx, uint64_t height) {
        return static_cast<int>(TxHelper::GetVrfAgentType(tx, height));
    };
    s.handleBlock = [](const std::shared_ptr<BlockMsg>& msg) { return DoHandleBlock(msg, nullptr); };
    return s;
}

int BuildBlock(const std::list<CTransaction>& txs, const uint64_t& buildHeight, bool isVerify, bool isContract)
{
    return BuildBlock(txs, buildHeight, isVerify, isContract, BlockBuildServices::Default());
}

int BuildBlock(const std::list<CTransaction>& txs, const uint64_t& buildHeight, bool /*isVerify*/,
               bool /*isContract*/, const BlockBuildServices& s)
{
    if (txs.empty())
    {
        ERRORLOG("Txs is empty!");
        return -1;
    }
    const uint64_t buildStart = s.create.now();
    // A transaction whose VRF records are missing cannot be in a block its verifiers
    // accept; it is left out alone, so the others of the pass still get their block.
    // When none has its records the pass goes on whole and fails as it always did.
    std::list<CTransaction> packed;
    std::map<std::string, TxVrfRecords> records;  // by transaction hash, for the message
    for (const auto& tx : txs)
    {
        if (GetTransactionType(tx) == global::ca::kTransactionTypeTx)
        {
            const std::string txHash = ca_algorithm::CalcTransactionHash(tx);
            TxVrfRecords found;
            const int missing = ReadVrfRecords(tx, txHash, buildHeight, s, found);
            if (missing != 0)
            {
                ERRORLOG("tx {} left out of the block: {}", txHash, missing);
                continue;
            }
            records[txHash] = std::move(found);
        }
        packed.push_back(tx);
    }
    CBlock block;
    const int created = CreateBlock(packed.empty() ? txs : packed, buildHeight, block, s.create);
    if (created != 0)
    {
        if (created == -3 || created == -4)
        {
            s.forceSeek(buildHeight);
        }
        ERRORLOG("Create block failed! : {},  Total number of transactions : {} ", created, block.txs_size());
        return created - 100;
    }
    ca_algorithm::PrintBlock(block);
    {
        auto bench = MagicSingleton<ZORbenchmark>::GetInstance();
        // The builder is the one node that knows when and how fast its block was
        // made; the stage times of the block's record start from here.
        uint64_t blockTime = block.time();
        uint64_t noExtra = 0;
        uint64_t txCount = static_cast<uint64_t>(block.txs_size());
        uint64_t height = block.height();
        bench->SetByBlockHash(block.hash(), &blockTime, 1, &noExtra, &txCount, &height);
        // Pending ends where building begins; building has no conflict check of its own.
        bench->SetBlockPendingTime(buildStart);
        const uint64_t builtAt = s.create.now();
        uint64_t buildMicros = builtAt > buildStart ? builtAt - buildStart : 0;
        uint64_t noConflictCheck = 0;
        bench->SetByBlockHash(block.hash(), &buildMicros, 6, &noConflictCheck);
        for (const auto& tx : block.txs())
        {
            if (GetTransactionType(tx) == global::ca::kTransactionTypeTx)
            {
                bench->SetTxHashByBlockHash(block.hash(), ca_algorithm::CalcTransactionHash(tx));
            }
        }
    }

    auto msg = std::make_shared<BlockMsg>();
    msg->set_version(kNodeVersion);
    msg->set_time(s.create.now());
    msg->set_block(block.SerializeAsString());

    for (const auto& tx : block.txs())
    {
        if (GetTransactionType(tx) != global::ca::kTransactionTypeTx)
        {
            continue;
        }
        const std::string txHash = ca_algorithm::CalcTransactionHash(tx);
        auto known = records.find(txHash);
        TxVrfRecords read;
        if (known == records.end())
        {
            // Only when no transaction had its records and the whole list was built.
            const int ret = ReadVrfRecords(tx, txHash, buildHeight, s, read);
            if (ret != 0)
            {
                return ret;
            }
        }
        const TxVrfRecords& found = known == records.end() ? read : known->second;
        *msg->add_vrfinfo() = found.signerChoice;
        if (!found.relayed)
        {
            continue;
        }
        Vrf issuing = found.issuing;
        issuing.mutable_vrfdata()->set_txvrfinfohash(txHash);
        DEBUGLOG("AAAA set_txvrfinfohash :{}, block hash: {}", txHash, block.hash().substr(0, 6));
        *msg->add_txvrfinfo() = std::move(issuing);
    }

    std::string signature;
    std::string pub;
    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    if (TxHelper::Sign(self, CalcBlockMsgSignText(*msg), signature, pub) != 0)
    {
        ERRORLOG("signing the block message failed, blockHash:{}", block.hash().substr(0, 6));
        return -4;
    }
    msg->mutable_sign()->set_sign(signature);
    msg->mutable_sign()->set_pub(pub);
    DEBUGLOG("BuildBlock block {} txs: {}", block.hash().substr(0, 6),
             LogList(block.txs(), [](const CTransaction& tx) { return tx.hash().substr(0, 6); }));

    const int ret = s.handleBlock(msg);
    if (ret != 0)
    {
        CBlock check;
        if (!check.ParseFromString(msg->block()))
        {
            ERRORLOG("fail to serialization!!");
            return -5;
        }
        ERRORLOG("DoHandleBlock failed The error code is {} ,blockHash:{}", ret, block.hash().substr(0, 6));
        return -6;
    }
    return 0;
}
