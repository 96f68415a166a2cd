#ifndef ZOR_API_RPC_TX_H
#define ZOR_API_RPC_TX_H

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/json_record.h"

// The request and reply records of the HTTP API's query and transaction endpoints.
// Each is a plain value in the frame of api/json_record.h: `_paseFromJson` reads a
// body and answers "OK" or the failure text (never throws); `_paseToString` writes
// compact JSON with sorted keys (never throws). Every member starts at its default
// (empty, 0, false, null). Fields() lists the own members in reading order. A record
// is made, used and dropped by one thread. Reply records whose body nothing reads
// have no `_paseFromJson`.

// "/GetStakeUtxo": the staking address, with or without "0x".
struct get_stakeutxo_req
{
    std::string id;
    std::string jsonrpc;
    std::string fromAddr;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("fromAddr", &get_stakeutxo_req::fromAddr));
    }
};

// "/GetStakeUtxo": "0x" + stake transaction hash -> staked amount; null when none.
struct get_stakeutxo_ack
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    nlohmann::json utxos;

    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("utxos", &get_stakeutxo_ack::utxos));
    }
};

// "/GetDisinvestUtxo": the investor and the node invested in.
struct get_disinvestutxo_req
{
    std::string id;
    std::string jsonrpc;
    std::string fromAddr;
    std::string toAddr;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("fromAddr", &get_disinvestutxo_req::fromAddr), json_record::MakeField("toAddr", &get_disinvestutxo_req::toAddr));
    }
};

// "/GetDisinvestUtxo": {"utxo": ["0x" + hash, ...]}; null when none.
struct get_disinvestutxo_ack
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    nlohmann::json utxos;

    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("utxos", &get_disinvestutxo_ack::utxos));
    }
};

// "/ConfirmTransaction": the hash and a height as decimal text.
struct confirm_transaction_req
{
    std::string id;
    std::string jsonrpc;
    std::string txhash;
    std::string height;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("txhash", &confirm_transaction_req::txhash), json_record::MakeField("height", &confirm_transaction_req::height));
    }
};

// "/ConfirmTransaction": texts of the confirmation and the transaction view.
struct confirm_transaction_ack
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    nlohmann::json txhash;
    nlohmann::json percent;
    nlohmann::json sendsize;
    nlohmann::json receivedsize;
    nlohmann::json tx;

    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("txhash", &confirm_transaction_ack::txhash), json_record::MakeField("percent", &confirm_transaction_ack::percent), json_record::MakeField("sendsize", &confirm_transaction_ack::sendsize), json_record::MakeField("receivedsize", &confirm_transaction_ack::receivedsize), json_record::MakeField("tx", &confirm_transaction_ack::tx));
    }
};

// "/GetTxInfo": the transaction hash, used unchanged.
struct get_tx_info_req
{
    std::string id;
    std::string jsonrpc;
    std::string txhash;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("txhash", &get_tx_info_req::txhash));
    }
};

// "/GetTxInfo": the transaction view as text, the holding block's hash (no "0x") and height.
struct get_tx_info_ack
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string tx;
    uint64_t blockheight = 0;
    std::string blockhash;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("tx", &get_tx_info_ack::tx), json_record::MakeField("blockhash", &get_tx_info_ack::blockhash), json_record::MakeField("blockheight", &get_tx_info_ack::blockheight));
    }
};

// "/GetBonusInfo": no own keys.
struct getAllbonusInfoReq
{
    std::string id;
    std::string jsonrpc;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple();
    }
};

// "/GetBonusInfo": {"time", "addr_count"}.
struct getAllbonusInfoAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    nlohmann::json info;

    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("info", &getAllbonusInfoAck::info));
    }
};

// "/GetAllStakeNodeList": no own keys.
struct get_all_stake_node_list_req
{
    std::string id;
    std::string jsonrpc;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple();
    }
};

// "/GetAllStakeNodeList": the stake node list answer in protobuf JSON.
struct get_all_stake_node_list_ack
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    nlohmann::json list;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("list", &get_all_stake_node_list_ack::list));
    }
};

// "/GetBlockNumber": no own keys.
struct getblocknumberReq
{
    std::string id;
    std::string jsonrpc;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple();
    }
};

// "/GetBlockNumber": the top height in decimal.
struct getblocknumberAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string top;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("top", &getblocknumberAck::top));
    }
};

// "/GetVersion": no own keys.
struct getversionReq
{
    std::string id;
    std::string jsonrpc;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple();
    }
};

// "/GetVersion": protocol, node, config.json and database version texts.
struct getversionAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string netVersion;
    std::string clientVersion;
    std::string configVersion;
    std::string dbVersion;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("netVersion", &getversionAck::netVersion), json_record::MakeField("clientVersion", &getversionAck::clientVersion), json_record::MakeField("configVersion", &getversionAck::configVersion), json_record::MakeField("dbVersion", &getversionAck::dbVersion));
    }
};

// "/GetBalance": the address, with or without "0x".
struct balanceReq
{
    std::string id;
    std::string jsonrpc;
    std::string addr;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("addr", &balanceReq::addr));
    }
};

// "toAddr" of tx_req: recipient address -> amount text, ascending by address. Read
// from a list (or object) of {"addr", "value"} objects: a missing "toAddr", "addr" or
// "value" only prints a console line (the map stays empty, the address or amount
// empty); a later element with the same address replaces the earlier one; an "addr"
// or "value" that is not a string fails with the library's text. Written as an array
// of {"addr", "value"} in address order, null when empty.
struct ToAddrMap
{
    std::map<std::string, std::string> entries;

    void ReadFrom(nlohmann::json& object, const std::string& key);
    nlohmann::json ToJson() const;
};

// "/GetTransaction": senders, recipients with amounts in coins as decimal text.
struct tx_req
{
    std::string id;
    std::string jsonrpc;
    std::vector<std::string> fromAddr;
    ToAddrMap toAddr;
    bool isFindUtxo = false;
    std::string txInfo;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("fromAddr", &tx_req::fromAddr), json_record::MakeField("toAddr", &tx_req::toAddr), json_record::MakeField("isFindUtxo", &tx_req::isFindUtxo), json_record::MakeField("txInfo", &tx_req::txInfo));
    }
};

// "/GetStakeTransaction": amount in coins, type and commission percent as decimal text.
struct getStakeReq
{
    std::string id;
    std::string jsonrpc;
    std::string fromAddr;
    std::string stakeAmount;
    std::string PledgeType;
    std::string commissionRate;
    bool isFindUtxo = false;
    std::string txInfo;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("fromAddr", &getStakeReq::fromAddr), json_record::MakeField("stakeAmount", &getStakeReq::stakeAmount), json_record::MakeField("PledgeType", &getStakeReq::PledgeType), json_record::MakeField("commissionRate", &getStakeReq::commissionRate), json_record::MakeField("isFindUtxo", &getStakeReq::isFindUtxo), json_record::MakeField("txInfo", &getStakeReq::txInfo));
    }
};

// "/GetUnStakeTransaction": the stake output to release.
struct getUnStakeReq
{
    std::string id;
    std::string jsonrpc;
    std::string fromAddr;
    std::string utxoHash;
    bool isFindUtxo = false;
    std::string txInfo;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("fromAddr", &getUnStakeReq::fromAddr), json_record::MakeField("utxoHash", &getUnStakeReq::utxoHash), json_record::MakeField("isFindUtxo", &getUnStakeReq::isFindUtxo), json_record::MakeField("txInfo", &getUnStakeReq::txInfo));
    }
};

// "/GetInvestTransaction": the node invested in, amount in coins, type as decimal text.
struct getInvestReq
{
    std::string id;
    std::string jsonrpc;
    std::string fromAddr;
    std::string toAddr;
    std::string investAmount;
    std::string investType;
    bool isFindUtxo = false;
    std::string txInfo;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("fromAddr", &getInvestReq::fromAddr), json_record::MakeField("toAddr", &getInvestReq::toAddr), json_record::MakeField("investAmount", &getInvestReq::investAmount), json_record::MakeField("investType", &getInvestReq::investType), json_record::MakeField("isFindUtxo", &getInvestReq::isFindUtxo), json_record::MakeField("txInfo", &getInvestReq::txInfo));
    }
};

// "/GetDisInvestTransaction": the node and the investment output to withdraw.
struct getDisinvestreq
{
    std::string id;
    std::string jsonrpc;
    std::string fromAddr;
    std::string toAddr;
    std::string utxoHash;
    bool isFindUtxo = false;
    std::string txInfo;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("fromAddr", &getDisinvestreq::fromAddr), json_record::MakeField("toAddr", &getDisinvestreq::toAddr), json_record::MakeField("utxoHash", &getDisinvestreq::utxoHash), json_record::MakeField("isFindUtxo", &getDisinvestreq::isFindUtxo), json_record::MakeField("txInfo", &getDisinvestreq::txInfo));
    }
};

// "/GetBounsTransaction": the claiming address (key "Addr").
struct getBonusReq
{
    std::string id;
    std::string jsonrpc;
    std::string Addr;
    bool isFindUtxo = false;
    std::string txInfo;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("Addr", &getBonusReq::Addr), json_record::MakeField("isFindUtxo", &getBonusReq::isFindUtxo), json_record::MakeField("txInfo", &getBonusReq::txInfo));
    }
};

// Unsigned transaction of the transaction-building endpoints; posted back signed to "/SendMessage". Numbers travel as decimal text.
struct txAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string txJson;
    std::string height;
    std::string vrfJson;
    std::string txType;
    std::string time;
    std::string gas;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("txJson", &txAck::txJson), json_record::MakeField("height", &txAck::height), json_record::MakeField("vrfJson", &txAck::vrfJson), json_record::MakeField("txType", &txAck::txType), json_record::MakeField("time", &txAck::time), json_record::MakeField("gas", &txAck::gas));
    }
};

// "/GetDeployContractTransaction": the deployer, the contract type (decimal text), a
// JSON text "info", the code (hex) and its constructor input ("0x" + hex, or "0").
struct deploy_contract_req
{
    std::string id;
    std::string jsonrpc;
    std::string addr;
    std::string nContractType;
    std::string info;
    std::string contract;
    std::string data;
    std::string pubstr;
    bool isFindUtxo = false;
    std::string txInfo;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("addr", &deploy_contract_req::addr), json_record::MakeField("nContractType", &deploy_contract_req::nContractType), json_record::MakeField("info", &deploy_contract_req::info), json_record::MakeField("contract", &deploy_contract_req::contract), json_record::MakeField("data", &deploy_contract_req::data), json_record::MakeField("pubstr", &deploy_contract_req::pubstr), json_record::MakeField("isFindUtxo", &deploy_contract_req::isFindUtxo), json_record::MakeField("txInfo", &deploy_contract_req::txInfo));
    }
};

// "/GetCallContractTransaction": caller, deployer, the deploy's hash, the call input
// (hex), tip and amount sent (decimal coin texts), "istochain" ("true" builds the
// spending transaction, anything else only runs the call) and the contract address.
struct call_contract_req
{
    std::string id;
    std::string jsonrpc;
    std::string addr;
    std::string deployer;
    std::string deployutxo;
    std::string args;
    std::string pubstr;
    std::string tip;
    std::string money;
    std::string istochain;
    bool isFindUtxo = false;
    std::string txInfo;
    std::string contractAddress;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("addr", &call_contract_req::addr), json_record::MakeField("deployer", &call_contract_req::deployer), json_record::MakeField("deployutxo", &call_contract_req::deployutxo), json_record::MakeField("args", &call_contract_req::args), json_record::MakeField("pubstr", &call_contract_req::pubstr), json_record::MakeField("tip", &call_contract_req::tip), json_record::MakeField("money", &call_contract_req::money), json_record::MakeField("istochain", &call_contract_req::istochain), json_record::MakeField("isFindUtxo", &call_contract_req::isFindUtxo), json_record::MakeField("txInfo", &call_contract_req::txInfo), json_record::MakeField("contractAddress", &call_contract_req::contractAddress));
    }
};

// Unsigned contract transaction; posted back signed to "/SendContractMessage".
struct contractAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string contractJs;
    std::string txJson;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("contractJs", &contractAck::contractJs), json_record::MakeField("txJson", &contractAck::txJson));
    }
};

// Answer of "/SendMessage" and "/SendContractMessage": "0x" + the transaction hash.
struct rpcAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string txHash;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("txHash", &rpcAck::txHash));
    }
};

// "/GetBlockByHash": the block hash, with or without "0x".
struct getBlockInfoByHashReq
{
    std::string id;
    std::string jsonrpc;
    std::string blockHash;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("blockHash", &getBlockInfoByHashReq::blockHash));
    }
};

// "/GetBlockByHash": the block view.
struct getBlockInfoByHashAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    nlohmann::json blockInfo;

    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("blockInfo", &getBlockInfoByHashAck::blockInfo));
    }
};

// "/GetBlockByHeight": first and last height as decimal text.
struct getBlockInfoByHeightReq
{
    std::string id;
    std::string jsonrpc;
    std::string beginHeight;
    std::string endHeight;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("beginHeight", &getBlockInfoByHeightReq::beginHeight), json_record::MakeField("endHeight", &getBlockInfoByHeightReq::endHeight));
    }
};

// "/GetBlockByHeight": one block view per block of the range.
struct getBlockInfoByHeightAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::vector<nlohmann::json> blocks;

    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("blocks", &getBlockInfoByHeightAck::blocks));
    }
};

// "/GetDelegateInfo": the node address, with or without "0x".
struct GetDelegateReq
{
    std::string id;
    std::string jsonrpc;
    std::string addr;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("addr", &GetDelegateReq::addr));
    }
};

// "/GetDelegateInfo": "0x" + investor -> invested amount as decimal text.
struct GetDelegateAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::map<std::string, std::string> info;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("info", &GetDelegateAck::info));
    }
};

// "/GetAddrType": the address, with or without "0x".
struct getAddrTypeReq
{
    std::string id;
    std::string jsonrpc;
    std::string addr;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("addr", &getAddrTypeReq::addr));
    }
};

// "/GetAddrType": the roles of the address.
struct getAddrTypeAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    bool isStaked = false;
    bool isQualified = false;
    bool isInvested = false;
    bool isBonus = false;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("isStaked", &getAddrTypeAck::isStaked), json_record::MakeField("isQualified", &getAddrTypeAck::isQualified), json_record::MakeField("isInvested", &getAddrTypeAck::isInvested), json_record::MakeField("isBonus", &getAddrTypeAck::isBonus));
    }
};

// "/GetBalance": the balance in 1e-8 coin as decimal text, the address with "0x".
struct balanceAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string balance;
    std::string addr;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("balance", &balanceAck::balance), json_record::MakeField("addr", &balanceAck::addr));
    }
};

// "/GetBlockTransactionCountByHash": the block hash, with or without "0x".
struct getblocktransactioncountReq
{
    std::string id;
    std::string jsonrpc;
    std::string blockHash;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("blockHash", &getblocktransactioncountReq::blockHash));
    }
};

// "/GetBlockTransactionCountByHash": the number of transactions in decimal.
struct getblocktransactioncountAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string txCount;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("txCount", &getblocktransactioncountAck::txCount));
    }
};

// "/GetAccounts": no own keys.
struct getaccountsReq
{
    std::string id;
    std::string jsonrpc;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple();
    }
};

// "/GetAccounts": "0x" + each account address, the default first.
struct getaccountsAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::vector<std::string> acccountlist;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("acccountlist", &getaccountsAck::acccountlist));
    }
};

// "/GetChainId": no own keys.
struct getchainidReq
{
    std::string id;
    std::string jsonrpc;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple();
    }
};

// "/GetChainId": "0x" + the first 8 characters of the built-in genesis block text.
struct getchainidAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string chainId;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("chainId", &getchainidAck::chainId));
    }
};

// "/GetPeerList": no own keys.
struct getpeerlistReq
{
    std::string id;
    std::string jsonrpc;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple();
    }
};

// "/GetPeerList": one object per recognised peer, and the node map's size.
struct getpeerlistAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    nlohmann::json peers;
    int32_t size = 0;

    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("peers", &getpeerlistAck::peers), json_record::MakeField("size", &getpeerlistAck::size));
    }
};

// "/GetTransactionByHash": the hash, with or without "0x".
struct getTransactionInfoReq
{
    std::string id;
    std::string jsonrpc;
    std::string txHash;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("txHash", &getTransactionInfoReq::txHash));
    }
};

// "/GetTransactionByHash": the transaction view.
struct getTransactionInfoAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    nlohmann::json tx;

    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("tx", &getTransactionInfoAck::tx));
    }
};

// "/GetBlockByTransactionHash": the transaction hash, with or without "0x".
struct getBlockInfoByTxHashReq
{
    std::string id;
    std::string jsonrpc;
    std::string txHash;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("txHash", &getBlockInfoByTxHashReq::txHash));
    }
};

// "/GetBlockByTransactionHash": the view of the block holding it.
struct getBlockInfoByTxHashAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    nlohmann::json blockInfo;

    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("blockInfo", &getBlockInfoByTxHashAck::blockInfo));
    }
};

// "/GetRatesInfo": no own keys.
struct GetRatesInfoReq
{
    std::string id;
    std::string jsonrpc;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple();
    }
};

// "/GetRatesInfo": yesterday's circulating supply (circulation less burn), burn and
// investment in units of 1e-8 coin as decimal texts; the staking rate and the current
// earning rate as fractions written with six decimals.
struct GetRatesInfoAck
{
    std::string id;
    std::string method;
    std::string jsonrpc;
    int32_t code = 0;
    std::string message;
    std::string TotalCirculatingSupply;
    std::string TotalBurn;
    std::string TotalStaked;
    std::string StakingRate;
    std::string CurrentAPR;

    std::string _paseFromJson(const std::string& json);
    std::string _paseToString() const;
    static auto Fields()
    {
        return std::make_tuple(json_record::MakeField("TotalCirculatingSupply", &GetRatesInfoAck::TotalCirculatingSupply), json_record::MakeField("TotalBurn", &GetRatesInfoAck::TotalBurn), json_record::MakeField("TotalStaked", &GetRatesInfoAck::TotalStaked), json_record::MakeField("StakingRate", &GetRatesInfoAck::StakingRate), json_record::MakeField("CurrentAPR", &GetRatesInfoAck::CurrentAPR));
    }
};

#endif
