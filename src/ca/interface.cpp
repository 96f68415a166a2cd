/*
 * Ties network message types to the functions that handle them, in two parallel forms.
 * HandlerTable gives the pairing as text, along with the group each message belongs to;
 * RegisterInterface makes the working bindings by handing typed callbacks to the shared
 * ProtobufDispatcher. The second does not read the first, so a message that is added, renamed or
 * moved to another group has to be changed in both places.
 */
#include "ca/interface.h"

#include "ca/block_broadcast_accept.h"
#include "ca/block_flow.h"
#include "ca/block_stroage.h"
#include "ca/contract_intake.h"
#include "ca/contract_packager.h"
#include "ca/contract_prehash.h"
#include "ca/query_chain.h"
#include "ca/query_confirm_transaction.h"
#include "ca/query_diagnostics.h"
#include "ca/query_nodes.h"
#include "ca/query_sdk.h"
#include "ca/query_stake.h"
#include "ca/sync_answers.h"
#include "ca/sync_block_answers.h"
#include "ca/tx_intake.h"
#include "ca/tx_multi_sign.h"
#include "net/protobuf_dispatcher.h"
#include "utils/magic_singleton.h"

// Each row holds the message name, the handler name and the group, and the group corresponds to a
// register method below: "ca" to CaRegisterCallback, "syncBlock" to SyncBlockRegisterCallback,
// "tx" to TxRegisterCallback, "saveBlock" to SaveBlockRegisterCallback and "block" to
// BlockRegisterCallback. All three are plain strings, so the compiler does not notice when one of
// them no longer matches the code.
const std::vector<HandlerRow>& HandlerTable()
{
    // Built on the first call, which C++ makes safe for threads arriving together. Each call
    // returns the same object, so a caller may keep the reference instead of copying the rows.
    static const std::vector<HandlerRow> table = {
        {"GetBlockReq", "HandleGetBlockReq", "ca"},
        {"GetBalanceReq", "HandleGetBalanceReq", "ca"},
        {"GetNodeInfoReq", "HandleGetNodeInfoReqReq", "ca"},
        {"GetStakeListReq", "HandleGetStakeListReq", "ca"},
        {"GetInvestListReq", "HandleGetInvestListReq", "ca"},
        {"GetUtxoReq", "HandleGetUtxoReq", "ca"},
        {"GetAllInvestAddressReq", "HandleGetAllInvestAddressReq", "ca"},
        {"GetAllStakeNodeListReq", "HandleGetAllStakeNodeListReq", "ca"},
        {"GetSignCountListReq", "HandleGetSignCountListReq", "ca"},
        {"GetHeightReq", "HandleGetHeightReq", "ca"},
        {"GetBonusListReq", "HandleGetBonusListReq", "ca"},
        {"GetSDKReq", "HandleGetSDKAllNeedReq", "ca"},
        {"ConfirmTransactionReq", "HandleConfirmTransactionReq", "ca"},
        {"CheckVinReq", "HandleCheckVinReq", "ca"},
        {"CheckVinAck", "HandleCheckVinAck", "ca"},
        {"GetRestInvestAmountReq", "HandleGetRestInvestAmountReq", "ca"},
        {"MultiSignTxReq", "HandleMultiSignTxReq", "ca"},
        {"BlockStatus", "HandleBlockStatusMsg", "ca"},
        {"CheckContractPreHashReq", "HandleCheckContractPreHashReq", "ca"},
        {"CheckContractPreHashAck", "HandleCheckContractPreHashAck", "ca"},
        {"FastSyncGetHashReq", "HandleFastSyncGetHashReq", "syncBlock"},
        {"FastSyncGetHashAck", "HandleFastSyncGetHashAck", "syncBlock"},
        {"FastSyncGetBlockReq", "HandleFastSyncGetBlockReq", "syncBlock"},
        {"FastSyncGetBlockAck", "HandleFastSyncGetBlockAck", "syncBlock"},
        {"SyncGetSumHashReq", "HandleSyncGetSumHashReq", "syncBlock"},
        {"SyncGetSumHashAck", "HandleSyncGetSumHashAck", "syncBlock"},
        {"SyncGetHeightHashReq", "HandleSyncGetHeightHashReq", "syncBlock"},
        {"SyncGetHeightHashAck", "HandleSyncGetHeightHashAck", "syncBlock"},
        {"SyncGetBlockHeightAndHashReq", "HandleSyncGetBlockHeightAndHashReq", "syncBlock"},
        {"SyncGetBlockHeightAndHashAck", "HandleSyncGetBlockHeightAndHashAck", "syncBlock"},
        {"SyncGetBlockReq", "HandleSyncGetBlockReq", "syncBlock"},
        {"SyncGetBlockAck", "HandleSyncGetBlockAck", "syncBlock"},
        {"SyncFromZeroGetSumHashReq", "HandleFromZeroSyncGetSumHashReq", "syncBlock"},
        {"SyncFromZeroGetSumHashAck", "HandleFromZeroSyncGetSumHashAck", "syncBlock"},
        {"SyncFromZeroGetBlockReq", "HandleFromZeroSyncGetBlockReq", "syncBlock"},
        {"SyncFromZeroGetBlockAck", "HandleFromZeroSyncGetBlockAck", "syncBlock"},
        {"SyncNodeHashReq", "HandleSyncNodeHashReq", "syncBlock"},
        {"SyncNodeHashAck", "HandleSyncNodeHashAck", "syncBlock"},
        {"GetBlockByUtxoReq", "HandleBlockByUtxoReq", "syncBlock"},
        {"GetBlockByUtxoAck", "HandleBlockByUtxoAck", "syncBlock"},
        {"GetBlockByHashReq", "HandleBlockByHashReq", "syncBlock"},
        {"GetBlockByHashAck", "HandleBlockByHashAck", "syncBlock"},
        {"SeekPreHashByHightReq", "HandleSeekGetPreHashReq", "syncBlock"},
        {"SeekPreHashByHightAck", "HandleSeekGetPreHashAck", "syncBlock"},
        {"GetCheckSumHashReq", "HandleGetCheckSumHashReq", "syncBlock"},
        {"GetCheckSumHashAck", "HandleGetCheckSumHashAck", "syncBlock"},
        {"TxMsgReq", "HandleTx", "tx"},
        {"ContractTxMsgReq", "HandleContractTx", "tx"},
        {"ContractPackagerMsg", "HandleContractPackagerMsg", "tx"},
        {"BuildBlockBroadcastMsg", "HandleBuildBlockBroadcastMsg", "saveBlock"},
        {"BlockMsg", "HandleBlock", "block"},
        {"newSeekContractPreHashReq", "_HandleSeekContractPreHashReq", "block"},
        {"newSeekContractPreHashAck", "_HandleSeekContractPreHashAck", "block"},
        {"GetLogReq", "HandleLogReq", "ca"},
        {"GetLogAck", "HandleLogAck", "ca"},
        {"GetRpcBlockReq", "HandleRpcBlockReq", "ca"},
        {"GetRpcBlockAck", "HandleRpcBlockAck", "ca"},
        {"GetRpcBlockInfoReq", "HandleRpcBlockInfoReq", "ca"},
        {"GetRpcBlockInfoAck", "HandleRpcBlockInfoAck", "ca"},
        {"GetRpcSySInfoReq", "HandleRpcSySInfoReq", "ca"},
        {"GetRpcSySInfoAck", "HandleRpcSySInfoAck", "ca"},
        {"GetRpcPubReq", "HandleRpcPubReq", "ca"},
        {"GetRpcPubAck", "HandleRpcPubAck", "ca"}};
    return table;
}

// Unlike the table's strings, each call names a type and a function the compiler must find, so a
// renamed handler breaks the build here. The choice of register method is not checked that way: a
// line copied from another group compiles and puts the message into the wrong one.
void RegisterInterface()
{
    // In table order; a row whose handler this build lacks is registered by the
    // service that brings it.
    auto dispatcher = MagicSingleton<ProtobufDispatcher>::GetInstance();
    // The first twenty types, up to CheckContractPreHashAck, belong to the "ca" group, which is
    // taken up again at GetLogReq.
    dispatcher->CaRegisterCallback<GetBlockReq>(HandleGetBlockReq);
    dispatcher->CaRegisterCallback<GetBalanceReq>(HandleGetBalanceReq);
    // Handler names do not always follow from the message name: this one doubles the Req, and
    // GetSDKReq goes to HandleGetSDKAllNeedReq. Take the name from the handler's declaration, not
    // from the pattern.
    dispatcher->CaRegisterCallback<GetNodeInfoReq>(HandleGetNodeInfoReqReq);
    dispatcher->CaRegisterCallback<GetStakeListReq>(HandleGetStakeListReq);
    dispatcher->CaRegisterCallback<GetInvestListReq>(HandleGetInvestListReq);
    dispatcher->CaRegisterCallback<GetUtxoReq>(HandleGetUtxoReq);
    dispatcher->CaRegisterCallback<GetAllInvestAddressReq>(HandleGetAllInvestAddressReq);
    dispatcher->CaRegisterCallback<GetAllStakeNodeListReq>(HandleGetAllStakeNodeListReq);
    dispatcher->CaRegisterCallback<GetSignCountListReq>(HandleGetSignCountListReq);
    dispatcher->CaRegisterCallback<GetHeightReq>(HandleGetHeightReq);
    dispatcher->CaRegisterCallback<GetBonusListReq>(HandleGetBonusListReq);
    dispatcher->CaRegisterCallback<GetSDKReq>(HandleGetSDKAllNeedReq);
    dispatcher->CaRegisterCallback<ConfirmTransactionReq>(HandleConfirmTransactionReq);
    dispatcher->CaRegisterCallback<MultiSignTxReq>(HandleMultiSignTxReq);
    dispatcher->CaRegisterCallback<CheckVinReq>(HandleCheckVinReq);
    // A reply is a message type of its own. Registering the Req does not cover the Ack, so each
    // needs its line.
    dispatcher->CaRegisterCallback<CheckVinAck>(HandleCheckVinAck);
    dispatcher->CaRegisterCallback<GetRestInvestAmountReq>(HandleGetRestInvestAmountReq);
    dispatcher->CaRegisterCallback<BlockStatus>(HandleBlockStatusMsg);
    dispatcher->CaRegisterCallback<CheckContractPreHashReq>(HandleCheckContractPreHashReq);
    dispatcher->CaRegisterCallback<CheckContractPreHashAck>(HandleCheckContractPreHashAck);
    // The "syncBlock" group, registered in pairs of Req and Ack.
    dispatcher->SyncBlockRegisterCallback<FastSyncGetHashReq>(HandleFastSyncGetHashReq);
    dispatcher->SyncBlockRegisterCallback<FastSyncGetHashAck>(HandleFastSyncGetHashAck);
    dispatcher->SyncBlockRegisterCallback<FastSyncGetBlockReq>(HandleFastSyncGetBlockReq);
    dispatcher->SyncBlockRegisterCallback<FastSyncGetBlockAck>(HandleFastSyncGetBlockAck);
    dispatcher->SyncBlockRegisterCallback<SyncGetSumHashReq>(HandleSyncGetSumHashReq);
    dispatcher->SyncBlockRegisterCallback<SyncGetSumHashAck>(HandleSyncGetSumHashAck);
    // This pair, SyncGetBlockHeightAndHash and SyncGetBlock have similar names but are separate
    // types with handlers of their own; check the whole name when editing one of them.
    dispatcher->SyncBlockRegisterCallback<SyncGetHeightHashReq>(HandleSyncGetHeightHashReq);
    dispatcher->SyncBlockRegisterCallback<SyncGetHeightHashAck>(HandleSyncGetHeightHashAck);
    dispatcher->SyncBlockRegisterCallback<SyncGetBlockHeightAndHashReq>(HandleSyncGetBlockHeightAndHashReq);
    dispatcher->SyncBlockRegisterCallback<SyncGetBlockHeightAndHashAck>(HandleSyncGetBlockHeightAndHashAck);
    dispatcher->SyncBlockRegisterCallback<SyncGetBlockReq>(HandleSyncGetBlockReq);
    dispatcher->SyncBlockRegisterCallback<SyncGetBlockAck>(HandleSyncGetBlockAck);
    // The word order turns round here: the message says SyncFromZero, its handler FromZeroSync.
    // SyncGetSumHashReq and SyncGetBlockReq above are other types with other handlers, so the two
    // families must not be mixed.
    dispatcher->SyncBlockRegisterCallback<SyncFromZeroGetSumHashReq>(HandleFromZeroSyncGetSumHashReq);
    dispatcher->SyncBlockRegisterCallback<SyncFromZeroGetSumHashAck>(HandleFromZeroSyncGetSumHashAck);
    dispatcher->SyncBlockRegisterCallback<SyncFromZeroGetBlockReq>(HandleFromZeroSyncGetBlockReq);
    dispatcher->SyncBlockRegisterCallback<SyncFromZeroGetBlockAck>(HandleFromZeroSyncGetBlockAck);
    dispatcher->SyncBlockRegisterCallback<SyncNodeHashReq>(HandleSyncNodeHashReq);
    dispatcher->SyncBlockRegisterCallback<SyncNodeHashAck>(HandleSyncNodeHashAck);
    // From here to the end of the group the handler names drop or reorder words of the message
    // name: GetBlockByUtxoReq goes to HandleBlockByUtxoReq, SeekPreHashByHightReq to
    // HandleSeekGetPreHashReq.
    dispatcher->SyncBlockRegisterCallback<GetBlockByUtxoReq>(HandleBlockByUtxoReq);
    dispatcher->SyncBlockRegisterCallback<GetBlockByUtxoAck>(HandleBlockByUtxoAck);
    dispatcher->SyncBlockRegisterCallback<GetBlockByHashReq>(HandleBlockByHashReq);
    dispatcher->SyncBlockRegisterCallback<GetBlockByHashAck>(HandleBlockByHashAck);
    // Hight is the spelling of the type itself, and the table repeats it; a search for Height does
    // not find this pair.
    dispatcher->SyncBlockRegisterCallback<SeekPreHashByHightReq>(HandleSeekGetPreHashReq);
    dispatcher->SyncBlockRegisterCallback<SeekPreHashByHightAck>(HandleSeekGetPreHashAck);
    // The "tx" group: plain transactions, contract transactions and the packager's message each
    // have a handler of their own.
    dispatcher->TxRegisterCallback<TxMsgReq>(HandleTx);
    dispatcher->TxRegisterCallback<ContractTxMsgReq>(HandleContractTx);
    dispatcher->TxRegisterCallback<ContractPackagerMsg>(HandleContractPackagerMsg);
    // The one type in the "saveBlock" group. The lambda spells out the callback's parameters, a
    // shared pointer to the message and the sender's data, and passes the handler's result on
    // unchanged. It captures nothing, so it does not depend on the lifetime of any object here.
    dispatcher->SaveBlockRegisterCallback<BuildBlockBroadcastMsg>(
        [](const std::shared_ptr<BuildBlockBroadcastMsg>& msg, const MsgData& from) {
            return HandleBuildBlockBroadcastMsg(msg, from);
        });
    // The "block" group. The two newSeekContractPreHash types start with a small letter and their
    // handlers with an underscore. They are not the CheckContractPreHash pair, which belongs to
    // "ca".
    dispatcher->BlockRegisterCallback<BlockMsg>(HandleBlock);
    dispatcher->BlockRegisterCallback<newSeekContractPreHashReq>(_HandleSeekContractPreHashReq);
    dispatcher->BlockRegisterCallback<newSeekContractPreHashAck>(_HandleSeekContractPreHashAck);
    // Back to the "ca" group for five more pairs. Their handlers leave out the Get of the message
    // name.
    dispatcher->CaRegisterCallback<GetLogReq>(HandleLogReq);
    dispatcher->CaRegisterCallback<GetLogAck>(HandleLogAck);
    dispatcher->CaRegisterCallback<GetRpcBlockReq>(HandleRpcBlockReq);
    dispatcher->CaRegisterCallback<GetRpcBlockAck>(HandleRpcBlockAck);
    // GetRpcBlockInfo is a different type from GetRpcBlock just above; the handlers differ by the
    // same word, Info.
    dispatcher->CaRegisterCallback<GetRpcBlockInfoReq>(HandleRpcBlockInfoReq);
    dispatcher->CaRegisterCallback<GetRpcBlockInfoAck>(HandleRpcBlockInfoAck);
    dispatcher->CaRegisterCallback<GetRpcSySInfoReq>(HandleRpcSySInfoReq);
    dispatcher->CaRegisterCallback<GetRpcSySInfoAck>(HandleRpcSySInfoAck);
    dispatcher->CaRegisterCallback<GetRpcPubReq>(HandleRpcPubReq);
    dispatcher->CaRegisterCallback<GetRpcPubAck>(HandleRpcPubAck);
}
