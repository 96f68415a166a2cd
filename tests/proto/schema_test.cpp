// The schema files are a stored and wire format: these tests pin the message names, field
// numbers, types and labels that stored records and peers rely on.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <set>
#include <string>
#include <vector>

#include "proto/block.pb.h"
#include "proto/ca_protomsg.pb.h"
#include "proto/common.pb.h"
#include "proto/interface.pb.h"
#include "proto/key_exchange.pb.h"
#include "proto/net.pb.h"
#include "proto/sdk.pb.h"
#include "proto/sign.pb.h"
#include "proto/sync_block.pb.h"
#include "proto/transaction.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// One descriptor per file keeps every generated file linked into the test.
std::vector<const FileDescriptor*> SchemaFiles()
{
    return {CSign::descriptor()->file(),      CTransaction::descriptor()->file(),
            CBlock::descriptor()->file(),     TxMsgReq::descriptor()->file(),
            CommonMsg::descriptor()->file(),  KeyInfo::descriptor()->file(),
            NodeInfo::descriptor()->file(),   FastSyncGetHashReq::descriptor()->file(),
            GetBlockReq::descriptor()->file(), GetSDKReq::descriptor()->file()};
}

TEST(SchemaFiles, TenFilesWithoutPackageHold160MessagesAndTwoEnums)
{
    const std::set<std::string> expected{"sign.proto",       "transaction.proto", "block.proto",
                                         "ca_protomsg.proto", "common.proto",     "key_exchange.proto",
                                         "net.proto",        "sync_block.proto",  "interface.proto",
                                         "sdk.proto"};
    std::set<std::string> names;
    int messages = 0;
    int enums = 0;
    for (const FileDescriptor* f : SchemaFiles())
    {
        names.insert(f->name());
        EXPECT_EQ(f->package(), "") << f->name();
        EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3) << f->name();
        EXPECT_EQ(f->service_count(), 0) << f->name();
        messages += f->message_type_count();
        enums += f->enum_type_count();
        for (int i = 0; i < f->message_type_count(); ++i)
        {
            // The envelope carries the full name; without a package it is the short name.
            EXPECT_EQ(f->message_type(i)->full_name(), f->message_type(i)->name());
            EXPECT_EQ(f->message_type(i)->nested_type_count(), 0) << f->message_type(i)->name();
        }
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(messages, 160);
    EXPECT_EQ(enums, 2);
}

TEST(SchemaFiles, ImportsAsDeclared)
{
    auto deps = [](const FileDescriptor* f) {
        std::set<std::string> d;
        for (int i = 0; i < f->dependency_count(); ++i) d.insert(f->dependency(i)->name());
        return d;
    };
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    SchemaFiles();
    EXPECT_EQ(deps(pool->FindFileByName("transaction.proto")), std::set<std::string>{"sign.proto"});
    EXPECT_EQ(deps(pool->FindFileByName("block.proto")),
              (std::set<std::string>{"transaction.proto", "ca_protomsg.proto", "sign.proto"}));
    EXPECT_EQ(deps(pool->FindFileByName("ca_protomsg.proto")), std::set<std::string>{"sign.proto"});
    EXPECT_EQ(deps(pool->FindFileByName("net.proto")), std::set<std::string>{"sign.proto"});
    EXPECT_EQ(deps(pool->FindFileByName("sdk.proto")), std::set<std::string>{"ca_protomsg.proto"});
    for (const char* plain : {"sign.proto", "common.proto", "key_exchange.proto", "sync_block.proto",
                              "interface.proto"})
        EXPECT_TRUE(deps(pool->FindFileByName(plain)).empty()) << plain;
}

TEST(SchemaFiles, NamesWithUnusualSpellingAreFoundByTypeName)
{
    SchemaFiles();
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    for (const char* name : {"SeekPreHashByHightReq", "SeekPreHashByHightAck", "preHashPair",
                             "newSeekContractPreHashReq", "newSeekContractPreHashAck", "GetRpcSySInfoReq",
                             "SDKBonusamout", "Claimtx", "CBlock", "TxMsgReq", "CommonMsg",
                             "KeyExchangeRequest", "KeyExchangeResponse", "RegisterNodeReq",
                             "BuildBlockBroadcastMsg", "GetSDKAck"})
        EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
}

struct FieldCase
{
    const char* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
    const char* messageType;  // element type of message fields, else nullptr
};

constexpr auto OPT = FieldDescriptor::LABEL_OPTIONAL;
constexpr auto REP = FieldDescriptor::LABEL_REPEATED;
using T = FieldDescriptor;

const FieldCase kFields[] = {
    {"CSign", "sign", 1, T::TYPE_BYTES, OPT, nullptr},
    {"CSign", "pub", 2, T::TYPE_BYTES, OPT, nullptr},
    {"CTxPrevOutput", "hash", 1, T::TYPE_STRING, OPT, nullptr},
    {"CTxPrevOutput", "n", 2, T::TYPE_UINT32, OPT, nullptr},
    {"CTxInput", "prevOut", 1, T::TYPE_MESSAGE, REP, "CTxPrevOutput"},
    {"CTxInput", "vinSign", 2, T::TYPE_MESSAGE, OPT, "CSign"},
    {"CTxInput", "sequence", 3, T::TYPE_UINT32, OPT, nullptr},
    {"CTxInput", "contractAddr", 4, T::TYPE_STRING, OPT, nullptr},
    {"CTxOutput", "value", 1, T::TYPE_INT64, OPT, nullptr},
    {"CTxOutput", "addr", 2, T::TYPE_STRING, OPT, nullptr},
    {"CTxUtxo", "owner", 1, T::TYPE_STRING, REP, nullptr},
    {"CTxUtxo", "vin", 2, T::TYPE_MESSAGE, REP, "CTxInput"},
    {"CTxUtxo", "vout", 3, T::TYPE_MESSAGE, REP, "CTxOutput"},
    {"CTxUtxo", "multiSign", 4, T::TYPE_MESSAGE, REP, "CSign"},
    {"CTransaction", "version", 1, T::TYPE_UINT32, OPT, nullptr},
    {"CTransaction", "time", 2, T::TYPE_UINT64, OPT, nullptr},
    {"CTransaction", "n", 3, T::TYPE_UINT32, OPT, nullptr},
    {"CTransaction", "identity", 4, T::TYPE_STRING, OPT, nullptr},
    {"CTransaction", "hash", 5, T::TYPE_STRING, OPT, nullptr},
    {"CTransaction", "utxo", 6, T::TYPE_MESSAGE, OPT, "CTxUtxo"},
    {"CTransaction", "type", 7, T::TYPE_STRING, OPT, nullptr},
    {"CTransaction", "consensus", 8, T::TYPE_UINT32, OPT, nullptr},
    {"CTransaction", "txType", 9, T::TYPE_UINT32, OPT, nullptr},
    {"CTransaction", "data", 10, T::TYPE_STRING, OPT, nullptr},
    {"CTransaction", "info", 11, T::TYPE_STRING, OPT, nullptr},
    {"CTransaction", "verifySign", 12, T::TYPE_MESSAGE, REP, "CSign"},
    {"CTransaction", "reserve0", 13, T::TYPE_STRING, OPT, nullptr},
    {"CTransaction", "reserve1", 14, T::TYPE_STRING, OPT, nullptr},
    {"CTransaction", "nonce", 15, T::TYPE_UINT64, OPT, nullptr},
    {"CBlock", "version", 1, T::TYPE_UINT32, OPT, nullptr},
    {"CBlock", "time", 2, T::TYPE_UINT64, OPT, nullptr},
    {"CBlock", "hash", 3, T::TYPE_STRING, OPT, nullptr},
    {"CBlock", "prevHash", 4, T::TYPE_STRING, OPT, nullptr},
    {"CBlock", "height", 5, T::TYPE_INT64, OPT, nullptr},
    {"CBlock", "merkleRoot", 6, T::TYPE_STRING, OPT, nullptr},
    {"CBlock", "txs", 7, T::TYPE_MESSAGE, REP, "CTransaction"},
    {"CBlock", "data", 8, T::TYPE_STRING, OPT, nullptr},
    {"CBlock", "info", 9, T::TYPE_STRING, OPT, nullptr},
    {"CBlock", "sign", 10, T::TYPE_MESSAGE, REP, "CSign"},
    {"CBlock", "reserve0", 11, T::TYPE_STRING, OPT, nullptr},
    {"CBlock", "reserve1", 12, T::TYPE_STRING, OPT, nullptr},
    // Relay messages.
    {"VrfData", "vrfList", 6, T::TYPE_STRING, REP, nullptr},
    {"VrfData", "txvrfinfohash", 7, T::TYPE_STRING, OPT, nullptr},
    {"Vrf", "vrfdata", 1, T::TYPE_MESSAGE, OPT, "VrfData"},
    {"Vrf", "Vrfsign", 2, T::TYPE_MESSAGE, OPT, "CSign"},
    {"TxMsgInfo", "tx", 2, T::TYPE_BYTES, OPT, nullptr},
    {"TxMsgInfo", "contractStorageList", 5, T::TYPE_STRING, REP, nullptr},
    {"TxMsgReq", "txMsgInfo", 2, T::TYPE_MESSAGE, OPT, "TxMsgInfo"},
    {"TxMsgReq", "vrfInfo", 3, T::TYPE_MESSAGE, OPT, "Vrf"},
    {"TxMsgReq", "txvrfInfo", 4, T::TYPE_MESSAGE, OPT, "Vrf"},
    {"TxMsgReq", "signNodeMsg", 5, T::TYPE_MESSAGE, REP, "SignNodeMsg"},
    {"TxMsgReq", "prevBlkHashs", 6, T::TYPE_STRING, REP, nullptr},
    {"BlockMsg", "code", 3, T::TYPE_SINT32, OPT, nullptr},
    {"BlockMsg", "block", 6, T::TYPE_BYTES, OPT, nullptr},
    {"BlockMsg", "vrfInfo", 7, T::TYPE_MESSAGE, REP, "Vrf"},
    {"BlockMsg", "sign", 9, T::TYPE_MESSAGE, OPT, "CSign"},
    {"BlockStatus", "txStatus", 3, T::TYPE_MESSAGE, REP, "TxStatus"},
    {"BuildBlockBroadcastMsg", "blockVrfInfo", 4, T::TYPE_MESSAGE, OPT, "Vrf"},
    {"BuildBlockBroadcastMsg", "type", 6, T::TYPE_INT32, OPT, nullptr},
    {"BuildBlockBroadcastMsg", "castAddrs", 7, T::TYPE_STRING, REP, nullptr},
    {"BuildBlockBroadcastMsg", "txvrfInfo", 9, T::TYPE_MESSAGE, REP, "Vrf"},
    {"ContractPackagerMsg", "txMsgReq", 3, T::TYPE_MESSAGE, REP, "TxMsgReq"},
    {"ContractPackagerMsg", "vrfDataSource", 5, T::TYPE_MESSAGE, OPT, "VrfDataSource"},
    {"preHashPair", "blockRaw", 3, T::TYPE_BYTES, OPT, nullptr},
    {"CheckVinAck", "utxo_ok", 4, T::TYPE_BOOL, OPT, nullptr},
    {"CheckContractPreHashAck", "contract_pre_hash_ok", 4, T::TYPE_BOOL, OPT, nullptr},
    // Envelope and key exchange.
    {"CommonMsg", "type", 2, T::TYPE_STRING, OPT, nullptr},
    {"CommonMsg", "compress", 4, T::TYPE_INT32, OPT, nullptr},
    {"CommonMsg", "data", 5, T::TYPE_BYTES, OPT, nullptr},
    {"CommonMsg", "key", 8, T::TYPE_BYTES, OPT, nullptr},
    {"KeyInfo", "ec_public_key_65bytes", 2, T::TYPE_BYTES, OPT, nullptr},
    {"KeyExchangeRequest", "key_info", 2, T::TYPE_MESSAGE, OPT, "KeyInfo"},
    {"Ciphertext", "cipher_version", 1, T::TYPE_INT32, OPT, nullptr},
    {"Ciphertext", "token", 5, T::TYPE_MESSAGE, OPT, "Token"},
    // Peer network.
    {"NodeInfo", "identity", 3, T::TYPE_BYTES, OPT, nullptr},
    {"NodeInfo", "listen_ip", 8, T::TYPE_UINT32, OPT, nullptr},
    {"NodeInfo", "height", 12, T::TYPE_UINT32, OPT, nullptr},
    {"NodeInfo", "time_stamp", 13, T::TYPE_UINT64, OPT, nullptr},
    {"NodeInfo", "version", 14, T::TYPE_STRING, OPT, nullptr},
    {"RegisterNodeAck", "nodes", 1, T::TYPE_MESSAGE, REP, "NodeInfo"},
    {"RegisterNodeAck", "fd", 5, T::TYPE_UINT32, OPT, nullptr},
    {"SyncNodeReq", "msg_id", 3, T::TYPE_STRING, OPT, nullptr},
    {"SyncNodeAck", "sign", 2, T::TYPE_MESSAGE, OPT, "CSign"},
    {"NodeHeightChangedReq", "sign", 3, T::TYPE_MESSAGE, OPT, "CSign"},
    {"NodeAddrChangedReq", "newSign", 3, T::TYPE_MESSAGE, OPT, "NodeSign"},
    {"PrintMsgReq", "type", 2, T::TYPE_INT32, OPT, nullptr},
    {"BroadcastMsgReq", "from", 1, T::TYPE_MESSAGE, OPT, "NodeInfo"},
    // Synchronisation and diagnostics.
    {"FastSyncGetHashAck", "hashs", 4, T::TYPE_MESSAGE, REP, "FastSyncBlockHashs"},
    {"FastSyncBlock", "blocks", 2, T::TYPE_BYTES, REP, nullptr},
    {"SyncGetHeightHashAck", "code", 1, T::TYPE_INT32, OPT, nullptr},
    {"SyncFromZeroGetSumHashReq", "heights", 3, T::TYPE_UINT64, REP, nullptr},
    {"SyncNodeHashAck", "hash", 3, T::TYPE_STRING, OPT, nullptr},
    {"HashType", "tx_or_block", 2, T::TYPE_BOOL, OPT, nullptr},
    {"GetBlockByHashReq", "missingHashs", 2, T::TYPE_MESSAGE, REP, "HashType"},
    {"GetCheckSumHashAck", "self_node_id", 5, T::TYPE_STRING, OPT, nullptr},
    {"GetLogReq", "lines", 6, T::TYPE_INT32, OPT, nullptr},
    {"GetRpcBlockReq", "preHashFlag", 6, T::TYPE_BOOL, OPT, nullptr},
    {"GetRpcBlockInfoAck", "data", 1, T::TYPE_BYTES, OPT, nullptr},
    // Queries.
    {"GetBlockAck", "code", 2, T::TYPE_SINT32, OPT, nullptr},
    {"GetHeightAck", "code", 2, T::TYPE_INT32, OPT, nullptr},
    {"GetSignCountListAck", "code", 2, T::TYPE_SINT32, OPT, nullptr},
    {"InvestItem", "detail", 8, T::TYPE_STRING, OPT, nullptr},
    {"StakeNode", "identity", 4, T::TYPE_BYTES, OPT, nullptr},
    {"SuccessRate", "rate", 2, T::TYPE_DOUBLE, OPT, nullptr},
    {"ConfirmTransactionAck", "tx", 8, T::TYPE_BYTES, OPT, nullptr},
    {"CheckTxReq", "isresponse", 4, T::TYPE_UINT32, OPT, nullptr},
    {"CheckTxAck", "flaghash", 2, T::TYPE_MESSAGE, REP, "CorresHash"},
    {"TxPendingItem", "toAmount", 9, T::TYPE_UINT64, REP, nullptr},
    {"TxFailureItem", "type", 10, T::TYPE_ENUM, OPT, nullptr},
    {"TransactionStatusItem", "Othernode", 4, T::TYPE_MESSAGE, REP, "OtherStatusItem"},
    {"GetTransactionStatusListAck", "list", 5, T::TYPE_MESSAGE, OPT, "TransactionStatusItem"},
    // SDK bundle.
    {"SDKPledgeTx", "utxo", 2, T::TYPE_BYTES, OPT, nullptr},
    {"SDKBonusTx", "utxo", 2, T::TYPE_STRING, OPT, nullptr},
    {"SDKNodeInfo", "version", 14, T::TYPE_STRING, OPT, nullptr},
    {"GetSDKAck", "blocks", 6, T::TYPE_BYTES, REP, nullptr},
    {"GetSDKAck", "bonusamount", 8, T::TYPE_MESSAGE, REP, "SDKBonusamout"},
    {"GetSDKAck", "TotalAwardAmount", 20, T::TYPE_UINT64, OPT, nullptr},
    {"GetSDKAck", "nodeinfo", 22, T::TYPE_MESSAGE, REP, "SDKNodeInfo"},
    {"GetSDKAck", "type", 23, T::TYPE_UINT64, OPT, nullptr},
    {"GetSDKAck", "ClaimBonusAddrInvestUtxos", 27, T::TYPE_STRING, REP, nullptr},
    {"SDKContractDeployAck", "isNeedAgent_flag", 8, T::TYPE_ENUM, OPT, nullptr},
    {"SDKContractCallAck", "vrfInfo", 9, T::TYPE_MESSAGE, OPT, "Vrf"},
};

TEST(SchemaFields, NumbersTypesAndLabelsAsFixed)
{
    SchemaFiles();
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    for (const FieldCase& c : kFields)
    {
        SCOPED_TRACE(std::string(c.message) + "." + c.field);
        const Descriptor* d = pool->FindMessageTypeByName(c.message);
        ASSERT_NE(d, nullptr);
        const FieldDescriptor* f = d->FindFieldByName(c.field);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->number(), c.number);
        EXPECT_EQ(f->type(), c.type);
        EXPECT_EQ(f->label(), c.label);
        if (c.messageType != nullptr)
        {
            EXPECT_EQ(f->message_type()->full_name(), c.messageType);
        }
    }
}

TEST(SchemaFields, FieldCountsOfTheChainRecords)
{
    SchemaFiles();
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    const std::pair<const char*, int> counts[] = {
        {"CSign", 2},      {"CTxPrevOutput", 2}, {"CTxInput", 4},  {"CTxOutput", 2},
        {"CTxUtxo", 4},    {"CTransaction", 15}, {"CBlock", 12},   {"CommonMsg", 8},
        {"NodeInfo", 14},  {"SDKNodeInfo", 14},  {"GetSDKAck", 24}, {"TxMsgReq", 6},
    };
    for (const auto& [name, n] : counts)
        EXPECT_EQ(pool->FindMessageTypeByName(name)->field_count(), n) << name;
}

// Field numbers left out of the numbering stay unused.
TEST(SchemaFields, GapsStayEmpty)
{
    SchemaFiles();
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    const std::pair<const char*, int> gaps[] = {
        {"SyncNodeReq", 2}, {"GetTransactionStatusListAck", 4}, {"GetSDKAck", 7},
        {"GetSDKAck", 21},  {"GetSDKAck", 25},
    };
    for (const auto& [name, n] : gaps)
        EXPECT_EQ(pool->FindMessageTypeByName(name)->FindFieldByNumber(n), nullptr) << name << " " << n;
}

TEST(SchemaEnums, ValuesAsFixed)
{
    SchemaFiles();
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    const auto* txType = pool->FindEnumTypeByName("TxType");
    ASSERT_NE(txType, nullptr);
    const char* txNames[] = {"TxTypeUnknown", "TxTypeTx",        "TxTypeStake", "TxTypeUnstake",
                             "TxTypeInvest",  "TxTypeDisinvest", "TxTypeBonus"};
    ASSERT_EQ(txType->value_count(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(txType->FindValueByName(txNames[i])->number(), i);

    const auto* agent = pool->FindEnumTypeByName("vrfAgentType");
    ASSERT_NE(agent, nullptr);
    const char* agentNames[] = {"vrfAgentType_defalut", "vrfAgentType_vrf", "vrfAgentType_local",
                                "vrfAgentType_unknow"};
    ASSERT_EQ(agent->value_count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(agent->FindValueByName(agentNames[i])->number(), i);
}

TEST(SchemaWire, TransactionWithOnlyHashIsThatFieldAlone)
{
    CTransaction tx;
    tx.set_hash("ab");
    tx.set_version(0);
    tx.set_n(0);
    tx.set_consensus(0);
    // Tag of field 5 (length-delimited) is 0x2a.
    EXPECT_EQ(tx.SerializeAsString(), std::string("\x2a\x02" "ab", 4));
}

TEST(SchemaWire, GenesisTxTypeRoundTrips)
{
    CTransaction tx;
    tx.set_txtype(4294967295u);
    const std::string bytes = tx.SerializeAsString();
    // Field 9 varint: tag 0x48 then the five-byte varint of 2^32 - 1.
    EXPECT_EQ(bytes, std::string("\x48\xff\xff\xff\xff\x0f", 6));
    CTransaction back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ(back.txtype(), 4294967295u);
}

TEST(SchemaWire, ZeroOutputIndexIsNotWritten)
{
    CTxInput in;
    in.add_prevout()->set_hash("h");
    in.mutable_prevout(0)->set_n(0);
    CTxPrevOutput only;
    only.set_hash("h");
    EXPECT_EQ(in.prevout(0).SerializeAsString(), only.SerializeAsString());
    EXPECT_EQ(only.SerializeAsString(), std::string("\x0a\x01h", 3));
}

TEST(SchemaWire, BlockWithSignaturesClearedSerializesAsUnsigned)
{
    CBlock unsigned_;
    unsigned_.set_height(3);
    unsigned_.set_prevhash(std::string(64, '0'));
    unsigned_.add_txs()->set_hash("t");
    CBlock signed_ = unsigned_;
    signed_.set_hash("h");
    signed_.add_sign()->set_sign("s");
    signed_.clear_hash();
    signed_.clear_sign();
    EXPECT_EQ(signed_.SerializeAsString(), unsigned_.SerializeAsString());
}

TEST(SchemaWire, RegisterAckLocalFieldsAreZeroOnTheWire)
{
    RegisterNodeAck ack;
    ack.set_msg_id("m");
    EXPECT_EQ(ack.SerializeAsString(), std::string("\x12\x01m", 3));
}

TEST(SchemaWire, UnknownFieldsSurviveReserialization)
{
    // A SyncNodeReq carrying the unused field 2 parses and keeps it.
    const std::string withGap = std::string("\x0a\x01" "a" "\x12\x01" "x" "\x1a\x01" "m", 9);
    SyncNodeReq req;
    ASSERT_TRUE(req.ParseFromString(withGap));
    EXPECT_EQ(req.ids(), "a");
    EXPECT_EQ(req.msg_id(), "m");
    // Unknown fields are written after the known ones.
    EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x01" "a" "\x1a\x01" "m" "\x12\x01" "x", 9));
}

TEST(SchemaWire, EnvelopeWithoutUnusedFieldsHoldsFieldsOneToFive)
{
    CommonMsg msg;
    msg.set_version("3.4");
    msg.set_type("TxMsgReq");
    msg.set_encrypt(1);
    msg.set_compress(1);
    msg.set_data("x");
    CommonMsg back;
    ASSERT_TRUE(back.ParseFromString(msg.SerializeAsString()));
    std::vector<const FieldDescriptor*> set;
    back.GetReflection()->ListFields(back, &set);
    ASSERT_EQ(set.size(), 5u);
    for (size_t i = 0; i < set.size(); ++i) EXPECT_EQ(set[i]->number(), static_cast<int>(i) + 1);
}

}  // namespace
