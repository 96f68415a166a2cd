/*
 * Decides what becomes of a client's multi-signature transfer and answers with one code. The
 * handler sets up the reply first, then runs the work on the node's own services and turns an
 * exception into a code. The work parses the body, applies the stateless rules, the co-signer
 * check and the ledger rules in that order, and stops at the first failure. A transfer that passes
 * is pooled here if this node's default address is its identity, and is otherwise sent on to that
 * identity. Node calls go through the function objects of MultiSignServices, so the work can run
 * on substitutes.
 */
#include "ca/tx_multi_sign.h"

#include <exception>
#include <iostream>

#include "ca/algorithm.h"
#include "ca/algorithm_ledger.h"
#include "ca/interface.h"
#include "ca/tx_intake.h"
#include "ca/txhelper.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "net/api.h"
#include "utils/account_manager.h"
#include "utils/magic_singleton.h"

MultiSignServices MultiSignServices::Default()
{
    MultiSignServices s;
    s.memRules = [](const CTransaction& tx) { return ca_algorithm::MemVerifyTransactionTx(tx); };
    s.ledgerRules = [](const CTransaction& tx, uint64_t height) {
        return ca_algorithm::VerifyTransactionTx(tx, height, false, true);
    };
    s.cosigners = [](const CTransaction& tx) { return ca_algorithm::CheckMultiSignCosigners(tx); };
    s.defaultAddr = [] { return MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr(); };
    // Opens a reader for each call and reduces the store's status to 0 or -1, so the work needs no
    // database types.
    s.readTop = [](uint64_t& top) {
        DBReader reader;
        return reader.GetBlockTop(top) == DBStatus::DB_SUCCESS ? 0 : -1;
    };
    s.utxoHeight = [](const CTransaction& tx, uint64_t& h) { return TxHelper::GetTxUtxoHeight(tx, h); };
    s.intake = [](const std::shared_ptr<TxMsgReq>& msg, CTransaction& tx) { return DoHandleTx(msg, tx); };
    s.forward = [](const std::string& addr, const MultiSignTxReq& req) {
        return NetSendMessage(addr, req, net_com::kCompress_True, net_com::kEncrypt_False,
                              static_cast<net_com::Priority>(kRelayPriority));
    };
    return s;
}

std::map<int, std::string> GetMultiSignTxReqCode()
{
    return {{0, ""}, {-1, ""}, {-2, ""}, {-3, ""}, {-4, ""}, {-5, ""}, {-6, ""}};
}

int MultiSignTxReqImpl(const MultiSignTxReq& req, const MultiSignServices& s)
{
    // A body of exactly 1048576 bytes still passes.
    if (req.txraw().size() > kMaxMultiSignTxBytes)
    {
        ERRORLOG("multi-sign request of {} bytes refused", req.txraw().size());
        return kMultiSignTooLarge;
    }
    CTransaction tx;
    // A body that does not parse is refused by the stateless rules below.
    (void)tx.ParseFromString(req.txraw());

    int ret = s.memRules(tx);
    if (ret != 0)
    {
        ERRORLOG("multi-sign transaction fails the stateless rules: {}", ret);
        // The shift keeps rule codes apart from the other answers: stateless rule -3 is answered
        // as -103.
        return ret + kMultiSignMemShift;
    }
    // The co-signers first: the ledger rules check them too, and their shifted code
    // would hide which co-signer check failed.
    ret = s.cosigners(tx);
    if (ret != 0)
    {
        ERRORLOG("multi-sign co-signers refused: {}", ret);
        // Returned unshifted, so these codes must stay distinct from the fixed ones such as -14
        // and -15.
        return ret;
    }
    // The transfer is judged one above the height the request names: a request with height 50 is
    // checked at 51.
    ret = s.ledgerRules(tx, req.height() + 1);
    if (ret != 0)
    {
        ERRORLOG("multi-sign transaction fails the ledger rules: {}", ret);
        return ret + kMultiSignLedgerShift;
    }

    // The identity field alone picks between pooling here and sending on; both paths come after
    // all three checks.
    if (tx.identity() == s.defaultAddr())
    {
        uint64_t top = 0;
        if (s.readTop(top) != 0)
        {
            ERRORLOG("db get top failed!!");
            return kMultiSignNoTop;
        }
        uint64_t utxoHeight = 0;
        ret = s.utxoHeight(tx, utxoHeight);
        if (ret != 0)
        {
            ERRORLOG("GetTxUtxoHeight fail!!! ret = {}", ret);
            // The service's own code goes to the log; the requester sees this one code for every
            // failure of the lookup.
            return kMultiSignNoUtxoHeight;
        }
        auto msg = std::make_shared<TxMsgReq>();
        msg->set_version(kNodeVersion);
        auto* info = msg->mutable_txmsginfo();
        info->set_type(0);
        // Serialized from the parsed transaction, so the intake receives what the rules above
        // checked.
        info->set_tx(tx.SerializeAsString());
        info->set_nodeheight(top);
        info->set_txutxoheight(utxoHeight);
        CTransaction out;
        ret = s.intake(msg, out);
        DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, out.hash());
        // The intake's code is passed through unchanged, 0 meaning success; out serves just to log
        // the hash.
        return ret;
    }

    MultiSignTxReq onward;
    onward.set_version(kNodeVersion);
    // The issuing node verifies at the height the client named, as this node did.
    onward.set_height(req.height());
    onward.set_txraw(tx.SerializeAsString());
    if (!s.forward(tx.identity(), onward))
    {
        ERRORLOG("multi-sign request not sent on to {}", tx.identity());
        return kMultiSignForwardFailed;
    }
    // Positive, so a requester can tell a transfer that was sent on from one pooled here, which
    // answers 0.
    return kMultiSignForwarded;
}

int HandleMultiSignTxReq(const std::shared_ptr<MultiSignTxReq>& req, const MsgData& from)
{
    std::cout << "HandleMultiSignTxReq" << std::endl;
    // The version is not checked here: any requester is answered; the rules decide.
    MultiSignTxAck ack;
    int code = 0;
    const auto codes = GetMultiSignTxReqCode();
    // Set up before the null check so that early returns are answered too. It is declared after
    // codes, ack and code, and is therefore destroyed before them; the assignments to code below
    // decide the answer.
    AckGuard<MultiSignTxAck> guard(codes, ack, code, ReplyOn<MultiSignTxAck>(from));
    if (req == nullptr)
    {
        // Gives -101, the same code as a transaction refused by stateless rule -1.
        code = kMultiSignMemShift - 1;
        return code;
    }
    try
    {
        code = MultiSignTxReqImpl(*req, MultiSignServices::Default());
    }
    catch (const std::exception& e)
    {
        ERRORLOG("multi-sign request threw: {}", e.what());
        code = kQueryWorkThrew;
    }
    return code;
}
