/*
 * Admits a signed batch of contract transactions and hands it, split by block timestamp, to the
 * pipeline that runs it. A batch enters through HandleContractPackagerMsg, which passes it to the
 * node's transaction cache; the checks themselves are in DoHandleContractPackagerMsg and reach the
 * node only through the services struct. The checks build on each other: the signature fixes one
 * key, that key's address must match the connection and the transactions, and the proof verified
 * with it yields the number that picks the packager. Nothing reaches a bucket until the last check
 * has passed.
 */
#include "ca/contract_packager.h"

#include <exception>
#include <map>

#include "ca/claimed_height.h"
#include "ca/contract_pack_node.h"
#include "ca/evm/evm_environment.h"
#include "ca/transaction_cache.h"
#include "ca/vrf.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/peer_node.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

#include "proto/transaction.pb.h"

// Leaves dealBucket unset, so a batch checked with these services as they stand ends in
// kPackagerNoExecutor even when every check passes. A caller that wants execution sets dealBucket
// first.
PackagerIntakeServices PackagerIntakeServices::Default()
{
    PackagerIntakeServices s;
    s.findSender = [](int fd, Node& out) { return MagicSingleton<PeerNode>::GetInstance()->FindNodeByFd(fd, out); };
    s.defaultAddr = [] { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(); };
    // A reader is opened for each call, so the height is the one stored when the batch is checked,
    // not when the services were made.
    s.readTop = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS ? 0 : -1;
    };
    s.dataSource = [](const std::vector<Node>& nodes, uint64_t height) {
        return verifyVrfDataSource(nodes, height, false);
    };
    s.verifyPackNode = [](const std::string& sender, double rand, const std::string& self,
                          const std::vector<Node>& nodes) { return VerifyContractPackNode(sender, rand, self, nodes); };
    return s;
}

// An exception is answered with kPackagerBadTx, the code an unparsable transaction also gets; only
// the log line tells the two apart.
int HandleContractPackagerMsg(const std::shared_ptr<ContractPackagerMsg>& msg, const MsgData& from)
{
    try
    {
        return MagicSingleton<TransactionCache>::GetInstance()->HandleContractPackagerMsg(msg, from);
    }
    catch (const std::exception& e)
    {
        ERRORLOG("contract packager intake threw: {}", e.what());
        return kPackagerBadTx;
    }
}

namespace
{
// Frees the parsed key at scope end.
struct KeyHolder
{
    EVP_PKEY* key = nullptr;
    ~KeyHolder()
    {
        if (key != nullptr) EVP_PKEY_free(key);
    }
};
}  // namespace

// Of the services only readTop and dealBucket are tested for being empty. Calling another one that
// is empty throws std::bad_function_call, so a caller that builds its own services must fill the
// rest.
int DoHandleContractPackagerMsg(const std::shared_ptr<ContractPackagerMsg>& msg, const MsgData& from,
                                const PackagerIntakeServices& s)
{
    if (msg == nullptr)
    {
        ERRORLOG("Failed to deserialize transaction body!");
        return kPackagerBadTx;
    }
    // The counts are bounded before the message is copied, serialized and hashed below, since that
    // work grows with them. Exactly 10000 transactions pass, 10001 do not.
    if (static_cast<size_t>(msg->txmsgreq_size()) > kMaxPackagerBatchTxs ||
        static_cast<size_t>(msg->vrfdatasource().vrfnodelist_size()) > kMaxPackagerCandidates)
    {
        ERRORLOG("contract batch of {} transactions and {} candidates, at most {} and {}, ret:{}",
                 msg->txmsgreq_size(), msg->vrfdatasource().vrfnodelist_size(), kMaxPackagerBatchTxs,
                 kMaxPackagerCandidates, kPackagerTooLarge);
        return kPackagerTooLarge;
    }
    uint64_t top = 0;
    // With an own top of 100, a batch made at height 101 goes on and one made at 102 is refused.
    // The order of the conditions matters: top is compared only after it was read.
    if (!s.readTop || s.readTop(top) != 0 || ClaimedHeightAhead(msg->vrfinfo().vrfdata().height(), top))
    {
        ERRORLOG("contract batch made at height {} refused: above the own top + 1 or the top unreadable, ret:{}",
                 msg->vrfinfo().vrfdata().height(), kPackagerClaimedHeightAhead);
        return kPackagerClaimedHeightAhead;
    }
    // The signature cannot cover itself, so the digest is taken over a copy without it. It matches
    // only if serializing that copy gives the bytes the signer hashed; a change to how the message
    // is filled must be made on both sides.
    ContractPackagerMsg unsigned_ = *msg;
    unsigned_.clear_sign();
    const std::string digest = Getsha256hash(unsigned_.SerializeAsString());
    const std::string& signerPub = msg->sign().pub();
    Account signer;
    if (!MagicSingleton<AccountManager>::GetInstance()->GetAccountPubByBytes(signerPub, signer))
    {
        ERRORLOG("\033[31m HandleContractPackagerMsg Get public key from bytes failed!\033[0m");
        return kPackagerBadPub;
    }
    if (!signer.Verify(digest, msg->sign().sign()))
    {
        ERRORLOG("\033[31mHandleBuildBlockBroadcastMsg Public key verify sign failed!\033[0m");
        return kPackagerBadSign;
    }
    const Vrf& vrf = msg->vrfinfo();
    // Owns the parsed key until the function ends, so each early return below releases it without
    // code of its own.
    KeyHolder vrfKey;
    if (!GetEDPubKeyByBytes(vrf.vrfsign().pub(), vrfKey.key))
    {
        ERRORLOG("\033[31mHandleBuildBlockBroadcastMsg Get public key from bytes failed!\033[0m");
        return kPackagerBadVrfPub;
    }
    // The raw key bytes are compared, so from here on signerAddr stands for the maker of the proof
    // as well as the signer of the batch.
    if (vrf.vrfsign().pub() != signerPub)
    {
        ERRORLOG("contract batch signed by one key and its VRF made by another, ret:{}", kPackagerNotBound);
        return kPackagerNotBound;
    }
    const std::string signerAddr = GenerateAddr(signerPub);
    std::string peer;
    if (from.fd >= 0)
    {
        Node sender;
        if (!s.findSender(from.fd, sender))
        {
            ERRORLOG("contract batch from fd {} of no known peer, ret:{}", from.fd, kPackagerUnknownSender);
            return kPackagerUnknownSender;
        }
        peer = sender.address;
    }
    else
    {
        // The dispatcher's own hand-over.
        peer = s.defaultAddr();
    }
    // A batch cannot be relayed: one signed by node A but arriving over node B's connection stops
    // here, however valid its signature.
    if (peer != signerAddr)
    {
        ERRORLOG("contract batch signed by {} came from {}, ret:{}", signerAddr, peer, kPackagerNotBound);
        return kPackagerNotBound;
    }
    // Hashes are joined in message order, so the seed depends on that order: hashes "ab" then "cd"
    // are hashed as "abcd", the reverse as "cdab". The loop adds one parsed entry per request or
    // returns, which keeps parsed[i] matched to txmsgreq(i) for the bucket step.
    std::string hashes;
    std::vector<CTransaction> parsed;
    for (const auto& req : msg->txmsgreq())
    {
        CTransaction& tx = parsed.emplace_back();
        if (!tx.ParseFromString(req.txmsginfo().tx()))
        {
            ERRORLOG("Failed to deserialize transaction body!");
            return kPackagerBadTx;
        }
        if (tx.identity() != signerAddr)
        {
            ERRORLOG("contract transaction {} of manager {} in a batch of {}, ret:{}", tx.hash(), tx.identity(),
                     signerAddr, kPackagerNotBound);
            return kPackagerNotBound;
        }
        hashes += tx.hash();
    }
    const std::string seed = Getsha256hash(hashes);
    if (vrf.vrfdata().hash() != seed)
    {
        ERRORLOG("contract batch VRF over {} while its transactions give {}, ret:{}", vrf.vrfdata().hash(), seed,
                 kPackagerNotBound);
        return kPackagerNotBound;
    }
    std::string output;
    // The proof is checked against the seed computed here and fills output, from which the
    // packager's ring position is later drawn.
    if (MagicSingleton<VRF>::GetInstance()->VerifyVRF(vrfKey.key, seed, output, vrf.vrfsign().sign()) != 0)
    {
        ERRORLOG("\033[31mHandleBuildBlockBroadcastMsg Verify VRF Info fail\033[0m");
        return kPackagerBadVrf;
    }
    // Only the address is set, in message order; the other Node fields keep their defaults, so the
    // checks below must not rely on them.
    std::vector<Node> nodes;
    for (const auto& addr : msg->vrfdatasource().vrfnodelist())
    {
        Node node;
        node.address = addr;
        nodes.push_back(node);
    }
    const int source = s.dataSource(nodes, vrf.vrfdata().height());
    if (source != 0)
    {
        ERRORLOG("verifyVrfDataSource fail ! ,ret:{}", source);
        return kPackagerBadDataSource;
    }
    // For example, with 40 qualified candidates and a random number of 0.5 the chosen position is
    // 20, and this node is accepted at positions 18 to 22. At position 0 the ring wraps and 38,
    // 39, 1 and 2 are accepted too.
    const int chosen = s.verifyPackNode(peer, VRF::GetRandNum(output), s.defaultAddr(), nodes);
    if (chosen != 0)
    {
        ERRORLOG("VerifyContractPackNode ret  {}", chosen);
        return kPackagerNotChosen;
    }
    if (!s.dealBucket)
    {
        ERRORLOG("contract batch of {} transactions from {} checked and refused: no bucket pipeline, ret:{}",
                 msg->txmsgreq_size(), signerAddr, kPackagerNoExecutor);
        return kPackagerNoExecutor;
    }
    // The map's key order gives the ascending run order. Timestamps 30, 10, 30 make two buckets:
    // 10 with the second transaction, then 30 with the first and third, in message order.
    std::map<int64_t, std::vector<TxMsgReq>> buckets;
    for (size_t i = 0; i < parsed.size(); ++i)
    {
        const int64_t time = evm_environment::GetBlockTimestamp(parsed[i]);
        // One transaction without a usable timestamp does not fail the batch. If all are left out,
        // no bucket runs and the result is still 0.
        if (time <= 0)
        {
            ERRORLOG("block timestamp less than 0, tx: {}", parsed[i].hash());
            continue;
        }
        DEBUGLOG("time: {}, tx: {}", time, parsed[i].hash());
        buckets[time].push_back(msg->txmsgreq(static_cast<int>(i)));
    }
    INFOLOG("contract batch of {} transactions from {} checked: {} time buckets, ret:0", msg->txmsgreq_size(),
            signerAddr, buckets.size());
    // The result of a bucket does not stop the later ones or change the return value: 0 says the
    // batch was admitted, not that its blocks were built.
    for (const auto& [time, bucket] : buckets)
    {
        s.dealBucket(bucket);
    }
    return 0;
}
