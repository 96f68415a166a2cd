/*
 * Packs a serialised transaction, its height, the touched contracts and an optional VRF record
 * into one request message; sending it is left to the caller.
 */
#include "ca/contract_tx_request.h"

#include "common/global.h"

ContractTxMsgReq MakeContractTxMsgReq(const std::string& txBytes, uint64_t height,
                                      const std::vector<std::string>& touched, const Vrf* vrf)
{
    ContractTxMsgReq msg;
    msg.set_version(kNodeVersion);
    TxMsgReq* txMsg = msg.mutable_txmsgreq();
    txMsg->set_version(kNodeVersion);
    TxMsgInfo* info = txMsg->mutable_txmsginfo();
    info->set_type(0);
    info->set_tx(txBytes);
    info->set_nodeheight(height);
    for (const auto& addr : touched)
    {
        info->add_contractstoragelist(addr);
    }
    // The record is copied into the message, and a null pointer leaves the field unset.
    if (vrf != nullptr)
    {
        *txMsg->mutable_vrfinfo() = *vrf;
    }
    return msg;
}
