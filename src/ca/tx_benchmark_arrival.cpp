// The benchmark collector's arrival recorder, which has to parse the request: it
// lives with the transaction code, above the collector.
#include "proto/ca_protomsg.pb.h"
#include "proto/transaction.pb.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"
#include "utils/zor_benchmark.h"

void ZORbenchmark::AddAgentTransactionReceiveMap(const std::shared_ptr<TxMsgReq>& req)
{
    if (!_benchmarkSwitch.load() || !req)
    {
        return;
    }
    CTransaction tx;
    if (!tx.ParseFromString(req->txmsginfo().tx()))
    {
        return;
    }
    AddAgentTransactionReceive(tx.hash(), tx.verifysign_size(),
                               MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp());
}
