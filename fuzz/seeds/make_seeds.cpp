// Writes the seed corpus of every harness from real messages: frames and envelopes as
// Pack builds them, a signed registration of a fresh account, the built-in genesis
// block and its transactions, the HTTP bodies the lab scenarios post, the built-in
// config.json, and one input per resource limit the harnesses check. Run once by hand
// (scripts/fuzz --seeds); its output is kept in fuzz/corpus/<harness>/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/global.h"
#include "db/genesis_block.h"
#include "fuzz_env.h"
#include "net/pack.h"
#include "proto/block.pb.h"
#include "proto/ca_protomsg.pb.h"
#include "proto/interface.pb.h"
#include "proto/net.pb.h"
#include "utils/compress.h"
#include "utils/crypto.h"
#include "utils/hash_util.h"

namespace fs = std::filesystem;

namespace
{
// Set once in main, before the first Write, and made absolute there, so that a later change of the
// working directory does not move the corpus.
fs::path g_root;

// A file of the same name is truncated and replaced, so two seeds of one harness must not share a
// name: the later would silently take the earlier one's place. A seed that is no longer written
// stays on disk from the run before. Binary mode keeps the bytes as given on platforms that
// translate line ends.
void Write(const std::string& harness, const std::string& name, const std::string& bytes)
{
    const fs::path dir = g_root / harness;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Keeps the low eight bits only: 255 gives 0xFF, 256 wraps to 0. Used for the selector bytes in
// front of a seed, so an index above 255 would choose another entry. The result is one byte long
// even for 0.
std::string OneByte(size_t value)
{
    return std::string(1, static_cast<char>(value & 0xFF));
}

// Shifts rather than copies memory, so the order does not depend on the host: 258 becomes 02 01 00
// 00. The frame seeds use it for the length in front and for the end flag.
std::string LittleEndian(uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
    {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

// The position becomes a selector byte, so a missing name ends the whole run with status 1 instead
// of yielding a seed that reaches some other type. Seeds written before that point remain.
size_t IndexOf(const std::vector<std::string>& names, const std::string& name)
{
    for (size_t i = 0; i < names.size(); ++i)
    {
        if (names[i] == name)
        {
            return i;
        }
    }
    std::cerr << "make_seeds: no type " << name << std::endl;
    std::exit(1);
}

// The sender's half of the harnesses' connection key.
EcdhKey SenderKey()
{
    // Both parts come from the receiver's peerKey: what the receiver holds as its peer's public
    // key is this sender's own. The other fields of ownKey are left as EcdhKey initialises them.
    const EcdhKey receiver = fuzz_env::PeerKey();
    EcdhKey sender;
    sender.peerKey = receiver.peerKey;
    std::copy(std::begin(receiver.peerKey.ec_public_key), std::end(receiver.peerKey.ec_public_key),
              sender.ownKey.ec_public_key);
    return sender;
}

// Wraps the message twice, into a CommonMsg envelope and then into a NetPack, and returns the
// packed bytes. The envelope ends up between 4 leading and 12 trailing bytes, which envelopeOf in
// main cuts off again. Only the encrypted form needs SenderKey.
template <class T>
std::string Frame(const T& msg, bool encrypted, int compress)
{
    CommonMsg envelope;
    if (encrypted)
    {
        Pack::InitCommonMsg(envelope, msg, SenderKey(), 1, compress);
    }
    else
    {
        Pack::InitCommonMsg(envelope, msg, 0, compress);
    }
    NetPack pack;
    Pack::PackCommonMsg(envelope, 0, pack);
    return Pack::PackagToStr(pack);
}

// Builds the entry a node registers with. The account must hold its private key, since it signs
// here.
NodeInfo SignedInfo(Account& account)
{
    NodeInfo info;
    info.set_addr(account.GetAddr());
    info.set_identity(account.GetPubStr());
    std::string signature;
    // The signature covers the hash of the address alone, so name, version, height and the network
    // fields can be changed without signing again; a changed address needs a new signature.
    account.Sign(Getsha256hash(account.GetAddr()), signature);
    info.set_sign(signature);
    info.set_name("peer");
    info.set_version(kNodeVersion);
    info.set_height(1);
    // The same address and port as the harnesses' connection, because the handshake harness passes
    // that connection's ip and port to VerifyRegisterNode along with the entry.
    info.set_public_ip(inet_addr(fuzz_env::Connection::kPeerIp));
    info.set_public_port(fuzz_env::Connection::kPeerPort);
    info.set_listen_ip(inet_addr(fuzz_env::Connection::kPeerIp));
    info.set_listen_port(fuzz_env::Connection::kPeerPort);
    return info;
}

// Writes all openings, then all closings: depth 3 with brackets gives [[[]]]. With {"a": as the
// opening the innermost member has no value, so a parser descends through every level before it
// meets the syntax error.
std::string Nested(size_t depth, const std::string& open, const std::string& close)
{
    std::string text;
    // The exact final size, so the text grows without reallocation: 100000 levels of {"a": and }
    // take 600,000 bytes.
    text.reserve(depth * (open.size() + close.size()));
    for (size_t i = 0; i < depth; ++i)
    {
        text += open;
    }
    for (size_t i = 0; i < depth; ++i)
    {
        text += close;
    }
    return text;
}
}  // namespace

// Returns 2 for a wrong argument count and 1 if the genesis block does not parse. The accounts and
// the exchange key are generated anew, so a second run changes the seeds that contain them.
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: fuzz_make_seeds <corpus directory>" << std::endl;
        return 2;
    }
    // Must come before EnterWorkDir, so that a relative argument is resolved against the caller's
    // directory.
    g_root = fs::absolute(argv[1]);
    fuzz_env::EnterWorkDir();

    CBlock genesis;
    if (!ParseBuiltInGenesisBlock(genesis))
    {
        std::cerr << "make_seeds: genesis block does not parse" << std::endl;
        return 1;
    }
    Account peer(true);
    RegisterNodeReq registration;
    *registration.mutable_mynode() = SignedInfo(peer);
    registration.set_is_get_nodelist(true);
    // The registration answer below carries the same id, as the two key exchange messages share
    // theirs.
    registration.set_msg_id("register-wait");
    PingReq ping;
    ping.set_id(peer.GetAddr());

    KeyExchangeRequest exchange;
    uint8_t pub[kEcPublicKeySize] = {0};
    uint8_t priv[kEcPrivateKeySize] = {0};
    uint8_t salt[kKeySaltSize] = {0};
    crypto::generate_ecdh_keys(pub, priv);
    crypto::rand_salt(salt, sizeof(salt));
    exchange.set_msg_id("exchange-wait");
    // The length is passed explicitly because the key and the salt are raw bytes: read as C
    // strings they would end at the first zero.
    exchange.mutable_key_info()->set_ec_public_key_65bytes(pub, sizeof(pub));
    exchange.mutable_key_info()->set_salt_32bytes(salt, sizeof(salt));
    KeyExchangeResponse exchangeAnswer;
    exchangeAnswer.set_msg_id("exchange-wait");
    *exchangeAnswer.mutable_key_info() = exchange.key_info();

    // Frames: first byte = read size / 16.
    const std::string pingFrame = Frame(ping, true, 0);
    // Compressed, unlike the ping, so the two-frame stream below mixes both kinds.
    const std::string registrationFrame = Frame(registration, true, 1);
    Write("frame", "ping", OneByte(0xFF) + pingFrame);
    Write("frame", "two_frames_bytewise", OneByte(0) + pingFrame + registrationFrame);
    // Read as a length, four 0x7f bytes are 2,139,062,143, far above the frame maximum. The end
    // flag after the damage gives the reader a boundary from which it can pick up the intact ping.
    Write("frame", "damage_then_frame", OneByte(3) + std::string(9, '\x7f') + LittleEndian(kFrameEndFlag) + pingFrame);
    // Announces the frame maximum: the cache keeps only what arrives and waits.
    Write("frame", "length_100000000", OneByte(0xFF) + LittleEndian(kFrameMaxLen) + std::string(64, 'x'));
    // One byte more is damage: refused at once, the stream resynchronised.
    Write("frame", "length_100000001", OneByte(0xFF) + LittleEndian(kFrameMaxLen + 1) + std::string(8, 'x') +
                                           LittleEndian(kFrameEndFlag) + pingFrame);

    // Envelopes.
    const auto& schema = fuzz_env::SchemaTypeNames();
    // Drops the 4-byte length and the 12 bytes behind the envelope: a frame of 100 bytes leaves
    // 84. The frame must have at least 16 bytes, or the unsigned subtraction wraps.
    auto envelopeOf = [](const std::string& frame) { return frame.substr(4, frame.size() - 4 - 12); };
    Write("envelope", "registration_encrypted_compressed", OneByte(0) + envelopeOf(registrationFrame));
    Write("envelope", "ping_encrypted", OneByte(0) + envelopeOf(pingFrame));
    // Sent unencrypted, since this exchange is what agrees the key.
    Write("envelope", "key_exchange_plain", OneByte(0) + envelopeOf(Frame(exchange, false, 0)));
    Write("envelope", "registration_plaintext",
          OneByte(3) + OneByte(IndexOf(schema, "RegisterNodeReq")) + registration.SerializeAsString());
    Write("envelope", "block_plaintext_compressed",
          OneByte(3) + OneByte(IndexOf(schema, "CBlock") | 1) + genesis.SerializeAsString());
    {
        Ciphertext ciphertext;
        encrypt_plaintext(SenderKey().peerKey, ping.SerializeAsString(), ciphertext);
        // The token has to be in place before the ciphertext is serialized. The two seeds below
        // carry the same ciphertext, once as it is and once compressed.
        generate_token(SenderKey().ownKey.ec_public_key, *ciphertext.mutable_token());
        Write("envelope", "ciphertext", OneByte(2) + OneByte(IndexOf(schema, "PingReq")) + ciphertext.SerializeAsString());
        Write("envelope", "compressed_ciphertext",
              OneByte(1) + OneByte(IndexOf(schema, "PingReq")) + Compress(ciphertext.SerializeAsString()).CompressedText());
    }
    // A compressed body that inflates one byte past the frame maximum.
    Write("envelope", "inflate_past_cap",
          OneByte(1) + OneByte(IndexOf(schema, "PingReq")) + Compress(std::string(kFrameMaxLen + 1, '\0')).CompressedText());

    // Every registered type, as a peer sends it.
    const auto& registered = fuzz_env::RegisteredTypeNames();
    // A message with no field set serializes to nothing, so the type byte and the compression byte
    // are the whole seed.
    for (size_t i = 0; i < registered.size(); ++i)
    {
        Write("dispatch", "empty_" + registered[i], OneByte(i) + OneByte(0));
    }
    // Layout: type index, compression flag, body. The index is looked up by the message's own
    // descriptor name, so selector and body cannot disagree, and a type that is not registered
    // ends the run in IndexOf.
    auto dispatchSeed = [&](const std::string& name, const google::protobuf::Message& msg, int compress) {
        Write("dispatch", name, OneByte(IndexOf(registered, msg.GetDescriptor()->name())) + OneByte(compress) +
                                    msg.SerializeAsString());
    };
    dispatchSeed("registration", registration, 1);
    dispatchSeed("ping", ping, 0);
    dispatchSeed("key_exchange", exchange, 0);
    {
        TxMsgReq tx;
        tx.set_version(kNodeVersion);
        // The transaction travels as serialized bytes inside a field, so the receiver has a second
        // parse to do; blockraw below carries the block the same way.
        tx.mutable_txmsginfo()->set_tx(genesis.txs(0).SerializeAsString());
        tx.mutable_txmsginfo()->set_nodeheight(0);
        dispatchSeed("tx_genesis", tx, 0);
        BuildBlockBroadcastMsg broadcast;
        broadcast.set_version(kNodeVersion);
        broadcast.set_blockraw(genesis.SerializeAsString());
        dispatchSeed("broadcast_genesis", broadcast, 1);
        CheckTxReq check;
        check.set_version(kNodeVersion);
        check.add_txhash(genesis.txs(0).hash());
        check.set_msg_id("check-wait");
        dispatchSeed("check_tx", check, 0);
        EchoReq echo;
        echo.set_id(peer.GetAddr());
        echo.set_message("hello");
        dispatchSeed("echo", echo, 0);
    }

    // The first contacts.
    Write("handshake", "key_exchange_request", OneByte(0) + exchange.SerializeAsString());
    // The handshake harness switches on the first byte modulo 5, so the values 0 to 4 in this
    // group each reach a different handler and must follow the order of its cases.
    Write("handshake", "key_exchange_response", OneByte(1) + exchangeAnswer.SerializeAsString());
    Write("handshake", "registration", OneByte(2) + registration.SerializeAsString());
    {
        RegisterNodeAck answer;
        *answer.add_nodes() = SignedInfo(peer);
        // A second entry with its own address, key and signature but, coming from SignedInfo, the
        // same ip and port as the first.
        Account other(true);
        *answer.add_nodes() = SignedInfo(other);
        answer.set_msg_id("register-wait");
        Write("handshake", "registration_answer", OneByte(3) + answer.SerializeAsString());
    }
    Write("handshake", "node_info", OneByte(4) + SignedInfo(peer).SerializeAsString());

    // Chain data.
    for (int i = 0; i < genesis.txs_size(); ++i)
    {
        // No selector byte here: the harness parses the whole input as one CTransaction.
        Write("tx_verify", "genesis_tx_" + std::to_string(i), genesis.txs(i).SerializeAsString());
    }
    Write("block_verify", "genesis", genesis.SerializeAsString());
    {
        // A repeated field of a million entries.
        CBlock many = genesis;
        for (int i = 0; i < 1000000; ++i)
        {
            // An empty entry costs only its tag and a zero length in the file, while parsing still
            // has to create a million elements.
            many.add_sign();
        }
        Write("block_verify", "million_signatures", many.SerializeAsString());
    }

    // HTTP bodies, as the lab scenarios post them, for every route.
    const std::string txHash = genesis.txs(0).hash();
    // Keyed by route path; a route without an entry gets only its empty seed. Addresses and hashes
    // are spliced in as plain text, so they must need no JSON escaping. The second height range
    // ends at the largest unsigned 64-bit value, to exercise range arithmetic at its limit.
    const std::map<std::string, std::vector<std::string>> bodies = {
        {"/", {R"({"jsonrpc":"2.0","method":"GetBlockNumber","id":"1"})"}},
        {"/GetBlockNumber", {R"({"id":"1","jsonrpc":"2.0"})"}},
        {"/GetVersion", {"{}"}},
        {"/GetChainId", {R"({"id":"2"})"}},
        {"/GetAccounts", {"{}"}},
        {"/GetBalance", {R"({"params":{"addr":")" + peer.GetAddr() + R"("}})"}},
        {"/GetBlockByHash", {R"({"params":{"blockHash":")" + genesis.hash() + R"("}})"}},
        {"/GetBlockByHeight", {R"({"params":{"beginHeight":"0","endHeight":"0"}})",
                               R"({"params":{"beginHeight":"7","endHeight":"18446744073709551615"}})"}},
        {"/GetBlockTransactionCountByHash", {R"({"params":{"blockHash":")" + genesis.hash() + R"("}})"}},
        {"/GetBlockByTransactionHash", {R"({"params":{"txHash":")" + txHash + R"("}})"}},
        {"/GetTransactionByHash", {R"({"params":{"txHash":"0x)" + txHash + R"("}})"}},
        {"/GetTxInfo", {R"({"params":{"txhash":")" + txHash + R"("}})"}},
        {"/GetTransaction", {R"({"id":"1","jsonrpc":"2.0","params":{"fromAddr":[")" + peer.GetAddr() +
                             R"("],"toAddr":[{"addr":")" + peer.GetAddr() + R"(","value":"1"}]}})"}},
        {"/GetStakeUtxo", {R"({"params":{"fromAddr":")" + peer.GetAddr() + R"("}})"}},
        {"/GetDisinvestUtxo", {R"({"params":{"fromAddr":")" + peer.GetAddr() + R"(","toAddr":"x"}})"}},
        {"/SendMessage", {R"({"id":"1","jsonrpc":"2.0","params":{"txJson":"{}","height":"1","vrfJson":"{}","txType":"1"}})"}},
    };
    const auto& routes = fuzz_env::HttpRoutes();
    // The position in the route table is the selector, and the harness takes it modulo the number
    // of routes. A route inserted or moved shifts the ones behind it, after which stored seeds
    // reach other handlers until they are written again.
    for (size_t i = 0; i < routes.size(); ++i)
    {
        const std::string& path = routes[i].first;
        // For "/" the text after the slash is empty, hence a name of its own.
        std::string name = path == "/" ? "rpc" : path.substr(1);
        Write("http_routes", name + "_empty", OneByte(i));
        auto it = bodies.find(path);
        if (it == bodies.end())
        {
            continue;
        }
        for (size_t n = 0; n < it->second.size(); ++n)
        {
            Write("http_routes", name + "_" + std::to_string(n), OneByte(i) + it->second[n]);
        }
    }
    // Every number field of the routes at 100,000 digits (and as a non-number), in an
    // otherwise readable body: the lengths the text limits are there for.
    const std::string longDigits = "1" + std::string(100000, '0');
    using Json = nlohmann::json;
    const std::string addr = peer.GetAddr();
    // Each entry holds a route, parameters it can read, and the keys to spoil. A key should also
    // be among the parameters, since assigning an absent one adds a member instead of replacing
    // it.
    const std::vector<std::tuple<std::string, Json, std::vector<std::string>>> numberFields = {
        {"/GetBlockByHeight", {{"beginHeight", "0"}, {"endHeight", "0"}}, {"beginHeight", "endHeight"}},
        {"/ConfirmTransaction", {{"txhash", txHash}, {"height", "0"}}, {"height"}},
        {"/SendMessage", {{"txJson", "{}"}, {"vrfJson", "{}"}, {"height", "1"}, {"txType", "1"}}, {"height", "txType"}},
        {"/GetStakeTransaction",
         {{"fromAddr", addr}, {"stakeAmount", "20000"}, {"PledgeType", "0"}, {"commissionRate", "10"},
          {"isFindUtxo", false}, {"txInfo", ""}},
         {"stakeAmount", "PledgeType", "commissionRate"}},
        {"/GetInvestTransaction",
         {{"fromAddr", addr}, {"toAddr", addr}, {"investAmount", "1500"}, {"investType", "0"}, {"isFindUtxo", false},
          {"txInfo", ""}},
         {"investAmount", "investType"}},
    };
    for (size_t i = 0; i < routes.size(); ++i)
    {
        const std::string& path = routes[i].first;
        for (const auto& [route, params, keys] : numberFields)
        {
            if (route != path)
            {
                continue;
            }
            // A readable "/ConfirmTransaction" asks the peers and waits: only its refusals.
            if (path != "/ConfirmTransaction")
            {
                Write("http_routes", path.substr(1) + "_base", OneByte(i) + Json{{"id", "1"}, {"params", params}}.dump());
            }
            for (const auto& key : keys)
            {
                // Both pairs must have the same type for the braced list to be deduced, hence the
                // explicit std::string around "x".
                for (const auto& [tag, text] : {std::make_pair("long", longDigits), std::make_pair("text", std::string("x"))})
                {
                    // A fresh copy for each case, so exactly one field is bad at a time.
                    // "/GetBlockByHeight" gets five files: the base, and two keys with two bad
                    // texts each.
                    Json changed = params;
                    changed[key] = text;
                    Write("http_routes", path.substr(1) + "_" + key + "_" + tag,
                          OneByte(i) + Json{{"id", "1"}, {"params", changed}}.dump());
                }
            }
        }
        if (path == "/GetTransaction")
        {
            // The amount sits in an object inside the toAddr array, out of reach of the table
            // above, which replaces top-level parameters only.
            const Json params = {{"fromAddr", {addr}}, {"toAddr", {{{"addr", addr}, {"value", longDigits}}}},
                                 {"isFindUtxo", false}, {"txInfo", ""}};
            Write("http_routes", "GetTransaction_value_long", OneByte(i) + Json{{"id", "1"}, {"params", params}}.dump());
        }
    }

    // A body nested 100000 deep, on the JSON-RPC envelope and on a record frame.
    for (const std::string path : {"/", "/GetBlockByHash"})
    {
        for (size_t i = 0; i < routes.size(); ++i)
        {
            // A path missing from the route table is passed over without a message, unlike a
            // missing type name in IndexOf.
            if (routes[i].first == path)
            {
                const std::string name = path == "/" ? std::string("rpc") : path.substr(1);
                Write("http_routes", name + "_nested_100000", OneByte(i) + R"({"params":)" + Nested(100000, "[", "]") + "}");
                Write("http_routes", name + "_nested_100000_root", OneByte(i) + Nested(100000, "[", "]"));
                Write("http_routes", name + "_nested_100000_member",
                      OneByte(i) + R"({"params":{"blockHash":)" + Nested(100000, R"({"a":)", "}") + "}}");
                // Here the brackets are inside a string, so the body itself is shallow and the
                // depth appears only if that text is parsed in turn. Brackets need no escaping
                // there.
                Write("http_routes", name + "_nested_100000_text",
                      OneByte(i) + R"({"params":")" + Nested(100000, "[", "]") + R"("})");
            }
        }
    }

    // config.json.
    Write("config", "default", kDefaultConfigJson);
    // This and the next seed are valid JSON without being an object, so they get past the parser
    // and test what happens when members are looked up.
    Write("config", "not_an_object", "[1,2,3]");
    Write("config", "null", "null");
    Write("config", "nested_100000", Nested(100000, R"({"a":)", "}"));
    std::cout << "seeds written to " << g_root << std::endl;
    return 0;
}
