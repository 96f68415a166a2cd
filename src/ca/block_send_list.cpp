/*
 * Picks which nodes are asked to sign a block this node created, sends it to them, and can check
 * the random draw behind such a choice. SearchNodeToSendMsg gathers candidate addresses from the
 * block's own transactions, screens them where the block calls for it and lays them on a ring; a
 * VRF over the block hash gives the place where FilterSendList cuts its window. The proof and the
 * list are recorded before the message goes out. CheckBlockVrf verifies a proof of this kind and
 * recovers the random number from it.
 */
#include "ca/block_send_list.h"

#include <algorithm>
#include <iostream>
#include <set>

#include <openssl/evp.h>

#include "ca/block_signer_screen.h"
#include "ca/block_stroage.h"
#include "ca/transaction.h"
#include "ca/tx_constants.h"
#include "ca/vrf.h"
#include "include/logging.h"
#include "net/api.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

// The set drops repeated signers and leaves the addresses in ascending order, so the ring built
// from them does not depend on the order of the transactions or their signatures.
std::vector<std::string> BlockSignerCandidates(const CBlock& block)
{
    std::set<std::string> distinct;
    for (const auto& tx : block.txs())
    {
        if (GetTransactionType(tx) != global::ca::kTransactionTypeTx)
        {
            continue;
        }
        for (const auto& sign : tx.verifysign())
        {
            distinct.insert(GenerateAddr(sign.pub()));
        }
    }
    return {distinct.begin(), distinct.end()};
}

// A ring smaller than kSendListWindow is taken whole; otherwise kSendListWindow neighbours are
// taken from start on, which relies on the ring's iterator wrapping round at the end. start moves
// forward only in the second case, and out is written only on success.
int FilterSendList(int& start, const Cycliclist<std::string>& ring, std::vector<std::string>& out)
{
    const int n = ring.size();
    if (n < kSendListMinRing)
    {
        ERRORLOG("cycliclist size is >:{}", n);
        return -1;
    }
    std::vector<std::string> taken;
    const bool whole = n < kSendListWindow;
    if (whole)
    {
        ring.filter([&](const auto& it) {
            taken.push_back(it->value);
            return false;
        });
    }
    else
    {
        auto it = ring.begin() + start;
        for (int i = 0; i < kSendListWindow; ++i, it++)
        {
            taken.push_back(it->value);
        }
        start += kSendListWindow;
    }
    // unique drops only neighbouring equals, so the sort has to come first. The size tests below
    // then count distinct addresses: a window holding one address twice comes out short and gives
    // -3.
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    if (whole && taken.size() < static_cast<size_t>(kSendListMinRing))
    {
        ERRORLOG("target addr size is >:{} , less than >:{}", taken.size(), kSendListWindow);
        return -2;
    }
    if (!whole && taken.size() < static_cast<size_t>(kSendListWindow))
    {
        ERRORLOG("target addr size is >:{} != {}", taken.size(), kSendListWindow);
        return -3;
    }
    out = std::move(taken);
    return 0;
}

int SearchNodeToSendMsg(const BlockMsg& msg)
{
    return SearchNodeToSendMsg(msg, [](const std::string& address, const BlockMsg& m) {
        NetSendMessage<BlockMsg>(address, m, static_cast<net_com::Priority>(14));
    });
}

int SearchNodeToSendMsg(const BlockMsg& msg, const std::function<void(const std::string&, const BlockMsg&)>& send)
{
    return SearchNodeToSendMsg(msg, send, QualifierAt);
}

int SearchNodeToSendMsg(const BlockMsg& msg, const std::function<void(const std::string&, const BlockMsg&)>& send,
                        const QualifierSource& qualifierAt)
{
    CBlock block;
    if (!block.ParseFromString(msg.block()))
    {
        ERRORLOG("send list: the block does not parse");
        return -4;
    }
    Account account;
    if (MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account) != 0)
    {
        ERRORLOG("Failed to get the default account");
        return -1;
    }
    // The record is checked against the creator's key; any other key is refused.
    if (block.sign_size() == 0 || GenerateAddr(block.sign(0).pub()) != account.GetAddr())
    {
        ERRORLOG("send list: block {} was not first signed by this node {}", block.hash(), account.GetAddr());
        return -4;
    }
    std::vector<std::string> candidates = BlockSignerCandidates(block);
    if (BlockNeedsQualifiedSigners(block))
    {
        // Every receiver judges the finished block's signers as of its height: only
        // those that pass may sign it, the creator first.
        Qualifier qualify;
        if (const int ret = qualifierAt(static_cast<uint64_t>(block.height()), qualify); ret != 0)
        {
            ERRORLOG("send list: the qualified set of height {} cannot be loaded, ret:{}", block.height(), ret);
            return -5;
        }
        if (const int ret = qualify(account.GetAddr()); ret != 0)
        {
            ERRORLOG("send list: this node {} is not qualified at height {}, ret:{}", account.GetAddr(),
                     block.height(), ret);
            return -6;
        }
        // Done before the ring is built, so the minimum in FilterSendList applies to the addresses
        // that passed, not to all signers found.
        std::erase_if(candidates, [&qualify](const std::string& address) { return qualify(address) != 0; });
    }
    Cycliclist<std::string> ring;
    for (const auto& address : candidates)
    {
        ring.push_back(address);
    }

    auto vrf = MagicSingleton<VRF>::GetInstance();
    std::string output;
    std::string proof;
    const int created = vrf->CreateVRF(account.GetKey(), block.hash(), output, proof);
    if (created != 0)
    {
        std::cout << "error create:" << created << std::endl;
        ERRORLOG("generate VRF info fail");
        return -2;
    }

    // Truncation of the double product, as in every ring choice.
    const int pos = static_cast<int>(static_cast<double>(ring.size()) * VRF::GetRandNum(output));
    // Centres the window on pos: a ring of 40 and a random number of 0.49 give 19.6, cut to 19.
    // For a small pos start is negative, which the ring's iterator has to take as a step back over
    // the beginning.
    int start = pos - kSendListWindow / 2;
    std::vector<std::string> sendList;
    if (FilterSendList(start, ring, sendList) != 0)
    {
        ERRORLOG("filter send node fail !");
        return -3;
    }

    Vrf info;
    info.mutable_vrfdata()->set_hash(block.hash());
    info.mutable_vrfdata()->set_range(0);
    SetVrf(info, proof, account.GetPubStr());

    // Recorded before the first send, so the data is in place when a signer answers. send returns
    // nothing, so the 0 at the end does not tell whether the messages arrived.
    vrf->addVrfInfo(block.hash(), info);
    vrf->addVerifyNodes(block.hash(), sendList);
    MagicSingleton<BlockStroage>::GetInstance()->AddBlockStatus(block.hash(), block, sendList, info);

    DEBUGLOG("block {} sent to verify: {}", block.hash().substr(0, 6), LogList(sendList));
    for (const auto& address : sendList)
    {
        send(address, msg);
    }
    return 0;
}

int CheckBlockVrf(const CBlock& block, const Vrf& vrf, double& randNum)
{
    if (vrf.vrfdata().hash() != block.hash())
    {
        ERRORLOG("block record names {}, not block {}", vrf.vrfdata().hash(), block.hash());
        return -1;
    }
    const std::string& pub = vrf.vrfsign().pub();
    if (block.sign_size() == 0 || pub.empty() || GenerateAddr(pub) != GenerateAddr(block.sign(0).pub()))
    {
        ERRORLOG("block record of {} not made by the block's creator", block.hash());
        return -2;
    }
    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(pub, key))
    {
        ERRORLOG("block record key of {} does not parse", block.hash());
        return -3;
    }
    std::string output;
    const int ret = MagicSingleton<VRF>::GetInstance()->VerifyVRF(key, block.hash(), output, vrf.vrfsign().sign());
    // Released before ret is tested, so the failing and the passing path both free the key.
    EVP_PKEY_free(key);
    if (ret != 0)
    {
        ERRORLOG("block record proof of {} does not verify", block.hash());
        return -4;
    }
    // The same GetRandNum that SearchNodeToSendMsg applies to its own output, so the position on
    // the ring can be worked out again. The error returns above leave randNum as it was.
    randNum = VRF::GetRandNum(output);
    return 0;
}
