#ifndef ZOR_MPT_TRIE_H
#define ZOR_MPT_TRIE_H

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "mpt/contract_data_cache.h"
#include "mpt/exceptions.h"
#include "mpt/node.h"
#include "mpt/rlp.h"

// The storage trie of one contract: text keys of one length of lower-case hex digits,
// text values, nodes stored as lower-case hex of their RLP encoding under their
// 64-digit hash. Nodes load on demand, first from the batch cache (when given), then
// from the database ("contractmpt_" + address + "_" + hash).
//
// A Trie belongs to the one thread that runs its contract: Get changes it too (loaded
// nodes take the place of their references), so it is never shared, not even for
// reading. The cache it is given must outlive it.
//
// Errors are raised, never returned:
//  - MissingTrieNode: a node the trie refers to is neither in the cache nor in the
//    database, or the database failed while reading it;
//  - BadTrieRecord: a record was found but is longer than kMaxRecordText, not
//    hexadecimal text or not a node, or a path through the records is deeper than any
//    trie of such keys can be;
//  - BadTrieKey: a key that is empty, not lower-case hex, of another length than the
//    keys already stored (or the first key this trie was used with), or that does
//    not fit the trie's paths;
//  - the RLP errors (BadRLP, OversizeRLP, UndersizeRLP) of a malformed record.
// After an error the trie keeps what it had loaded and changed before it. A loaded
// trie reads down to its first leaf once, on its first use, to learn its key length;
// what that reads is not kept.

struct TrieException : virtual dev::Exception
{
};
struct MissingTrieNode : virtual TrieException
{
};
struct BadTrieRecord : virtual TrieException
{
};
struct BadTrieKey : virtual TrieException
{
};

class Trie
{
public:
    // Deeper paths cannot come from keys of 64 digits (at most one full node, one short
    // node and two references per key character); records that nest deeper are refused.
    static constexpr size_t kMaxNodeDepth = 512;
    // Record text longer than this is refused before it is decoded. Own records hold
    // at most 17 references (about 2200 characters) or a leaf with its value.
    static constexpr size_t kMaxRecordText = 65536;

    // An empty trie (no address, no cache).
    Trie();
    // An empty trie of the contract.
    explicit Trie(std::string contractAddress);
    Trie(std::string contractAddress, ContractDataCache* cache);
    // Loads the root node stored under `rootHash`; an empty rootHash gives an empty
    // trie. Raises as stated above when the root's record cannot be read.
    Trie(const std::string& rootHash, std::string contractAddress);
    Trie(const std::string& rootHash, std::string contractAddress, ContractDataCache* cache);

    Trie(const Trie&) = delete;
    Trie& operator=(const Trie&) = delete;

    // The value stored under `key`, "" when there is none.
    std::string Get(const std::string& key);

    // Stores `value` under `key`; an empty value changes nothing. Answers null.
    dev::nodePtr Update(const std::string& key, const std::string& value);

    // Hashes and commits every changed node into the trie's dirty records; afterwards
    // the root is a reference to the new root hash. Writes nothing elsewhere. Called
    // once, at the end of the trie's use.
    void Save();

    // After Save: `rootOut` = (root hash, root record) and `nodesOut` = every other
    // record written (hash -> record). Nothing ever stored: both untouched. Nothing
    // changed: (root hash, "") and nodesOut untouched. The root's record is taken out
    // of the dirty records.
    void GetBlockStorage(std::pair<std::string, std::string>& rootOut, std::map<std::string, std::string>& nodesOut);

    // The contract the trie was opened for ("" for the trie of no contract).
    const std::string& ContractAddress() const { return _contractAddress; }

    // The records written by Save, hash -> lower-case hex of the node's encoding.
    const std::map<std::string, std::string>& DirtyNodes() const { return _dirtyNodes; }

    // key + its last character + "z": the path of a key in the trie.
    static std::string WapperKey(const std::string& key);
    // The slot of a key character: c - 48 for "0".."9", c - 87 for any other.
    static int Toint(char c);
    static bool HasTerm(const std::string& key);
    // The number of equal leading characters.
    static size_t PrefixLen(const std::string& a, const std::string& b);

private:
    dev::ReturnNode Get(dev::nodePtr node, const std::string& key, size_t pos);
    dev::ReturnVal Insert(dev::nodePtr node, const std::string& prefix, const std::string& key, dev::nodePtr value);

    dev::nodePtr ResolveHash(const dev::nodePtr& hashNode, const std::string& prefix);
    dev::nodePtr DescendKey(const std::string& hash);
    dev::nodePtr DecodeNode(const std::string& hash, const dev::RLP& item);
    dev::nodePtr DecodeShort(const std::string& hash, const dev::RLP& item);
    dev::nodePtr DecodeFull(const std::string& hash, const dev::RLP& item);
    dev::nodePtr DecodeRef(const dev::RLP& item);

    dev::nodePtr hash(const dev::nodePtr& node);
    dev::nodePtr HashShortNodeChildren(const dev::nodePtr& node);
    dev::nodePtr HashFullNodeChildren(const dev::nodePtr& node);
    std::string ToHash(const dev::nodePtr& node) const;
    dev::RLPStream Encode(const dev::nodePtr& node) const;
    void EncodeInto(const dev::nodePtr& node, dev::RLPStream& stream) const;

    dev::nodePtr Commit(const dev::nodePtr& node);
    std::array<dev::nodePtr, dev::FullNode::kSlots> commitChildren(dev::FullNode& node);
    dev::nodePtr Store(const dev::nodePtr& node);

    static dev::NodeFlag newFlag() { return dev::NodeFlag{dev::HashNode{}, true}; }
    // The slot of key[pos]; BadTrieKey past the key's end or off the 16 digit slots.
    static int SlotOf(const std::string& key, size_t pos);
    void CheckKey(const std::string& key);
    // The key length of the stored trie, read down its first leaf; 0 when unknown.
    size_t StoredKeyLength();

    // Counts the nodes a walk has entered; BadTrieRecord past kMaxNodeDepth.
    class DepthGuard
    {
    public:
        explicit DepthGuard(size_t& depth);
        ~DepthGuard() { --_depth; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        size_t& _depth;
    };

    dev::nodePtr _root;
    std::string _contractAddress;
    std::map<std::string, std::string> _dirtyNodes;
    ContractDataCache* _cache = nullptr;
    // The length of every key of this trie: of its stored keys when loaded, else of the
    // first key it is used with.
    size_t _keyLength = 0;
    size_t _depth = 0;
};

#endif
