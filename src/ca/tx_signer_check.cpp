/*
 * Replays the issuing node's choice of co-signers and refuses a transaction with a later signer
 * outside it. CheckTxSignerVrf turns the proof in the record into the fraction;
 * VerifyTxFlowSignNode takes that fraction, with the recorded candidates, height and centres,
 * through the same filter, sort, qualification and ring walk as the chooser. The proof has to be
 * checked first, since the fraction is set only when it verifies. The shorter overloads fill in
 * the default view and the bootstrap status and end in the longest one.
 */
#include "ca/tx_signer_check.h"

#include <algorithm>
#include <unordered_set>

#include <openssl/evp.h>

#include "ca/algorithm.h"
#include "ca/vrf.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/magic_singleton.h"

int CheckTxSignerVrf(const CTransaction& tx, const Vrf& vrf, double& randNum)
{
    // Recomputed from the transaction rather than read from tx.hash(), because the proof is
    // verified over this digest; filterVrfSignatureNodes makes its proof over the same value.
    const std::string digest = ca_algorithm::CalcTransactionHash(tx);
    if (vrf.vrfdata().hash() != digest)
    {
        ERRORLOG("signer-choice record names {}, not tx {}", vrf.vrfdata().hash(), digest);
        return -1;
    }
    const std::string& pub = vrf.vrfsign().pub();
    const std::string issuer = SignerChoiceIssuer(tx);
    if (pub.empty() || issuer.empty() || GenerateAddr(pub) != issuer)
    {
        ERRORLOG("signer-choice proof of tx {} not made by its issuing node {}", digest, issuer);
        return -2;
    }
    EVP_PKEY* key = nullptr;
    if (!GetEDPubKeyByBytes(pub, key))
    {
        ERRORLOG("signer-choice proof key of tx {} does not parse", digest);
        return -3;
    }
    std::string output;
    const int ret = MagicSingleton<VRF>::GetInstance()->VerifyVRF(key, digest, output, vrf.vrfsign().sign());
    // The key is owned here and freed before the result is tested, so the failing path releases it
    // too.
    EVP_PKEY_free(key);
    if (ret != 0)
    {
        ERRORLOG("signer-choice proof of tx {} does not verify", digest);
        return -4;
    }
    randNum = VRF::GetRandNum(output);
    return 0;
}

int VerifyTxFlowSignNode(const std::vector<Node>& vrfNodelist, const uint64_t& height, const CTransaction& tx,
                         const double& randNum, std::string& targetAddr)
{
    return VerifyTxFlowSignNode(vrfNodelist, height, tx, randNum, targetAddr, SignerChoiceView::Default());
}

int VerifyTxFlowSignNode(const std::vector<Node>& vrfNodelist, const uint64_t& height, const CTransaction& tx,
                         const double& randNum, std::string& targetAddr, const SignerChoiceView& view)
{
    return VerifyTxFlowSignNode(vrfNodelist, height, tx, randNum, targetAddr, TxConsensusStatusAt(tx, height), view);
}

int VerifyTxFlowSignNode(const std::vector<Node>& vrfNodelist, const uint64_t& height, const CTransaction& tx,
                         const double& randNum, std::string& targetAddr, bool consensusStatus,
                         const SignerChoiceView& view)
{
    Qualifier qualify;
    if (const int ret = view.qualifierAt(height, qualify); ret != 0)
    {
        ERRORLOG("signer-choice record of tx {} names height {}, not judged here, ret:{}", tx.hash(), height, ret);
        return -5;
    }
    const int source = view.dataSource(vrfNodelist, height, consensusStatus);
    if (source != 0)
    {
        ERRORLOG("verifyVrfDataSource fail!!!,ret:{}", source);
        return -1;
    }

    std::vector<Node> eligible;
    FilterConsensusNodeList(vrfNodelist, tx, eligible);
    if (eligible.empty())
    {
        return -2;
    }
    // The walk picks by index, so both sides must order the list alike: with 30 nodes and a
    // fraction of 0.5 the centre is index 15, which is another address under another order.
    std::sort(eligible.begin(), eligible.end(), [](const Node& a, const Node& b) { return a.address < b.address; });

    std::vector<Node> qualified;
    for (const auto& node : eligible)
    {
        if (qualify(node.address) == 0)
        {
            // Carries over the address alone, which is all that the walk and the log read; the
            // other fields of these nodes are not the candidate's.
            qualified.emplace_back(node.address);
        }
    }
    DEBUGLOG("VerifyTxFlowSignNode tx {} identity {}, randNum {}, {} qualified: {}", tx.hash().substr(0, 6),
             tx.identity(), randNum, qualified.size(),
             LogList(qualified, [](const Node& node) -> const std::string& { return node.address; }));

    std::unordered_set<std::string> chosen;
    // Must branch as filterVrfSignatureNodes does, or the two sides walk different rings. With 40
    // eligible nodes, 25 qualified ones form the ring alone; with 24, a bootstrap transaction
    // walks all 40 and any other is refused.
    if (qualified.size() >= kSignNodeMinQualified)
    {
        RandomSelectTxNode(qualified, randNum, chosen, targetAddr, true, std::string());
    }
    else if (consensusStatus)
    {
        RandomSelectTxNode(eligible, randNum, chosen, targetAddr, true, std::string());
    }
    else
    {
        DEBUGLOG("Insufficient qualified signature nodes");
        return -3;
    }
    DEBUGLOG("VerifyTxFlowSignNode tx {} chosen: {}", tx.hash().substr(0, 6), LogList(chosen));

    // Starts at 1 because the issuing node does not choose itself: the filter drops tx.identity(),
    // so an ordinary transaction's issuer would not be found in the chosen set. If the walk chose
    // nothing, the first later signer is refused.
    for (int i = 1; i < tx.verifysign_size(); ++i)
    {
        const std::string address = GenerateAddr(tx.verifysign(i).pub());
        if (chosen.count(address) == 0)
        {
            ERRORLOG("vrf verify sign addr = {} error !", address);
            return -4;
        }
    }
    return 0;
}
