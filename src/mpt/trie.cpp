/*
 * Keys become paths of slot digits that are walked recursively from the root through short nodes
 * (a shared run of characters), full nodes (one slot per digit) and references, which DescendKey
 * loads from the cache or the database when a walk reaches them. Get puts loaded nodes in the
 * place of their references, and Insert rebuilds or marks the nodes above a changed value. Each
 * node's flags carry its hash and a dirty mark, which link the phases: a change clears the hash,
 * Save first fills in the missing hashes and then turns dirty nodes into records, and
 * GetBlockStorage hands these out, so it belongs after Save.
 */
#include "mpt/trie.h"

#include <algorithm>

#include "db/db_api.h"
#include "include/logging.h"
#include "mpt/commondata.h"
#include "utils/hash_util.h"

using namespace dev;

namespace
{
// Quotes at most the first 80 characters of the key, so an oversized key cannot swell the error
// text; a cut key ends in "...".
std::string KeyComment(const std::string& what, const std::string& key)
{
    return what + ": \"" + key.substr(0, 80) + (key.size() > 80 ? "...\"" : "\"");
}
}  // namespace

Trie::DepthGuard::DepthGuard(size_t& depth) : _depth(depth)
{
    if (++_depth > kMaxNodeDepth)
    {
        // The destructor does not run for an object whose constructor throws, so the count is
        // taken back here. Without this, each refusal would leave _depth one too high for later
        // walks on the same trie.
        --_depth;
        ERRORLOG("trie path deeper than {} nodes", kMaxNodeDepth);
        BOOST_THROW_EXCEPTION(BadTrieRecord() << errinfo_comment("trie path deeper than " +
                                                                 std::to_string(kMaxNodeDepth) + " nodes"));
    }
}

Trie::Trie() = default;

Trie::Trie(std::string contractAddress) : Trie(std::move(contractAddress), nullptr) {}

Trie::Trie(std::string contractAddress, ContractDataCache* cache)
    : _contractAddress(std::move(contractAddress)), _cache(cache)
{
}

Trie::Trie(const std::string& rootHash, std::string contractAddress) : Trie(rootHash, std::move(contractAddress), nullptr)
{
}

Trie::Trie(const std::string& rootHash, std::string contractAddress, ContractDataCache* cache)
    : _contractAddress(std::move(contractAddress)), _cache(cache)
{
    if (!rootHash.empty())
    {
        // The address and the cache are set by now, as they must be: DescendKey builds the
        // record's key from the first and looks in the second. The root is thus held as a loaded
        // node, not as a reference.
        _root = ResolveHash(MakeNode(HashNode{rootHash}), "");
    }
}

// With keys of one length, the doubled last character leaves a non-empty rest behind every
// branching digit, and "z" marks the end of a leaf's path. For example "a1" and "a2" become "a11z"
// and "a22z": they part at index 1, into slots 1 and 2, with the rests "1z" and "2z".
std::string Trie::WapperKey(const std::string& key)
{
    return key.empty() ? std::string("z") : key + key.back() + "z";
}

int Trie::Toint(char c)
{
    // '0' is 48 and 'a' is 97, so "0" to "9" give 0 to 9 and "a" to "f" give 10 to 15. There is no
    // range check here; SlotOf makes it before the result is used as an index.
    return c >= '0' && c <= '9' ? c - 48 : c - 87;
}

bool Trie::HasTerm(const std::string& key)
{
    return !key.empty() && key.back() == 'z';
}

size_t Trie::PrefixLen(const std::string& a, const std::string& b)
{
    const size_t length = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < length && a[i] == b[i])
    {
        ++i;
    }
    return i;
}

// The closing "z" is no digit, so a path that would have to branch at its end marker is refused
// here instead of indexing outside the digit slots.
int Trie::SlotOf(const std::string& key, size_t pos)
{
    if (pos >= key.size())
    {
        ERRORLOG("trie key ends inside the trie: {}", key);
        BOOST_THROW_EXCEPTION(BadTrieKey() << errinfo_comment(KeyComment("key ends inside the trie", key)));
    }
    const char c = key[pos];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
    {
        ERRORLOG("trie key does not fit the trie: {}", key);
        BOOST_THROW_EXCEPTION(BadTrieKey() << errinfo_comment(KeyComment("key does not fit the trie", key)));
    }
    return Toint(c);
}

// Both public entries run this before they walk. Equal lengths ensure that no key is a prefix of
// another, so two different keys always part at a digit and never at the end marker.
void Trie::CheckKey(const std::string& key)
{
    if (key.empty())
    {
        ERRORLOG("empty trie key");
        BOOST_THROW_EXCEPTION(BadTrieKey() << errinfo_comment("empty key"));
    }
    for (char c : key)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        {
            ERRORLOG("trie key is not lower-case hex: {}", key.substr(0, 80));
            BOOST_THROW_EXCEPTION(BadTrieKey() << errinfo_comment(KeyComment("key is not lower-case hex", key)));
        }
    }
    // Asked only while the length is unknown and there is a root. An answer of 0 leaves the length
    // open, and the key at hand then fixes it below.
    if (_keyLength == 0 && _root)
    {
        _keyLength = StoredKeyLength();
    }
    if (_keyLength != 0 && key.size() != _keyLength)
    {
        ERRORLOG("trie key of length {} in a trie of keys of length {}", key.size(), _keyLength);
        BOOST_THROW_EXCEPTION(BadTrieKey() << errinfo_comment(KeyComment("key of length " + std::to_string(key.size()) +
                                                                             " in a trie of keys of length " +
                                                                             std::to_string(_keyLength),
                                                                         key)));
    }
    // Even a Get on an empty trie fixes the length for every later key.
    _keyLength = key.size();
}

size_t Trie::StoredKeyLength()
{
    // Down the first filled slots to a leaf; what is loaded on the way is not kept, so
    // the trie's nodes (and the hashes they give) stay as they were.
    nodePtr node = _root;
    size_t length = 0;
    for (size_t steps = 0; node; ++steps)
    {
        // The loop does not recurse, so DepthGuard does not cover it; this bound stops a chain of
        // references that never comes to a leaf.
        if (steps >= kMaxNodeDepth)
        {
            ERRORLOG("trie path deeper than {} nodes", kMaxNodeDepth);
            BOOST_THROW_EXCEPTION(BadTrieRecord() << errinfo_comment("trie path too deep"));
        }
        if (const ShortNode* shortNode = node->ToSonClass<ShortNode>())
        {
            length += shortNode->key.size();
            if (HasTerm(shortNode->key))
            {
                // The path is two characters longer than the key, by WapperKey. For "a1" the path
                // "a11z" adds up to 4 and gives 2; a sum below 3 cannot come from a non-empty key
                // and counts as unknown.
                return length >= 3 ? length - 2 : 0;
            }
            node = shortNode->child;
        }
        else if (const FullNode* fullNode = node->ToSonClass<FullNode>())
        {
            nodePtr next;
            for (size_t i = 0; i < 16 && !next; ++i)
            {
                next = fullNode->children[i];
            }
            // A full node takes up one character of the path, whichever slot is followed.
            length += 1;
            node = next;
        }
        else if (const HashNode* hashNode = node->ToSonClass<HashNode>())
        {
            node = DescendKey(hashNode->hash);
        }
        else
        {
            return 0;
        }
    }
    return 0;
}

std::string Trie::Get(const std::string& key)
{
    CheckKey(key);
    // On a miss r.value is null and the root stays as it was, though nodes loaded further down may
    // already have replaced references inside it.
    ReturnNode r = Get(_root, WapperKey(key), 0);
    if (r.value)
    {
        _root = r.newNode;
        return r.value->ToSonClass<ValueNode>()->value;
    }
    return std::string();
}

// pos counts the characters of the path already used and never passes key.size(), which keeps the
// subtraction in the short node case from wrapping. The result carries the value found, or null,
// and the node the caller should hold in this place.
ReturnNode Trie::Get(nodePtr node, const std::string& key, size_t pos)
{
    if (!node)
    {
        return ReturnNode{};
    }
    DepthGuard guard(_depth);
    if (node->ToSonClass<ValueNode>())
    {
        if (pos != key.size())
        {
            ERRORLOG("trie value reached inside the key: {}", key);
            BOOST_THROW_EXCEPTION(BadTrieKey() << errinfo_comment(KeyComment("value reached inside the key", key)));
        }
        return ReturnNode{node, node};
    }
    if (ShortNode* shortNode = node->ToSonClass<ShortNode>())
    {
        const std::string& k = shortNode->key;
        if (key.size() - pos < k.size() || key.compare(pos, k.size(), k) != 0)
        {
            // The path leaves the trie here, so the key is absent. The empty newNode tells the
            // caller to keep the child it has.
            return ReturnNode{};
        }
        ReturnNode r = Get(shortNode->child, key, pos + k.size());
        if (r.newNode)
        {
            // This is where a reference gives way to the node loaded for it, so the next walk
            // along this path needs no second read.
            shortNode->child = r.newNode;
        }
        return ReturnNode{r.value, node};
    }
    if (FullNode* fullNode = node->ToSonClass<FullNode>())
    {
        const int i = SlotOf(key, pos);
        ReturnNode r = Get(fullNode->children[i], key, pos + 1);
        if (r.newNode)
        {
            fullNode->children[i] = r.newNode;
        }
        return ReturnNode{r.value, node};
    }
    nodePtr loaded = ResolveHash(node, key.substr(0, pos));
    // The loaded node is walked at the same pos, because a reference uses up no characters. It
    // comes back as newNode and so reaches the parent.
    return Get(loaded, key, pos);
}

nodePtr Trie::Update(const std::string& key, const std::string& value)
{
    CheckKey(key);
    // The key is checked first, so a bad key raises even with an empty value, and a good one may
    // still fix the key length.
    if (value.empty())
    {
        return nullptr;
    }
    ReturnVal r = Insert(_root, "", WapperKey(key), MakeNode(ValueNode{value}));
    _root = r.node;
    return nullptr;
}

// key is the part of the path still to go, and prefix is the part already used. The result says
// whether anything changed and which node now belongs in this place. Only a dirty answer makes the
// callers above drop their hashes.
ReturnVal Trie::Insert(nodePtr node, const std::string& prefix, const std::string& key, nodePtr value)
{
    if (!node)
    {
        // An empty place takes the whole remaining path in one short node. The splitting code
        // below also comes through here to hang the old child under its remaining characters.
        return ReturnVal{true, MakeNode(ShortNode{key, value, newFlag()}), 0};
    }
    DepthGuard guard(_depth);
    if (ShortNode* shortNode = node->ToSonClass<ShortNode>())
    {
        const std::string& k = shortNode->key;
        const size_t m = PrefixLen(key, k);
        // The short node's whole key matches, so the change lies below it. For a leaf holding the
        // same key, the rest is empty and the next call meets the value itself.
        if (m == k.size())
        {
            ReturnVal r = Insert(shortNode->child, prefix + key.substr(0, m), key.substr(m), value);
            if (!r.dirty)
            {
                return ReturnVal{false, node, 0};
            }
            return ReturnVal{true, MakeNode(ShortNode{k, r.node, newFlag()}), 0};
        }
        // The old and the new key part at m: both must be digits of the one slot range.
        const int oldSlot = SlotOf(k, m);
        const int newSlot = SlotOf(key, m);
        FullNode branch;
        branch.flags = newFlag();
        // The old subtree moves under its own digit, less the characters now covered. Old part
        // "a11z" against new "a22z" gives m = 1, slots 1 and 2, and the rests "1z" and "2z". If an
        // inner short node ends right at m, the rest is empty, and walks pass through that node
        // without using a character.
        branch.children[oldSlot] =
            Insert(nullptr, prefix + k.substr(0, m + 1), k.substr(m + 1), shortNode->child).node;
        branch.children[newSlot] = Insert(nullptr, prefix + key.substr(0, m + 1), key.substr(m + 1), value).node;
        nodePtr full = MakeNode(std::move(branch));
        // Without a common start the full node stands alone; otherwise a short node with the m
        // shared characters is put above it.
        if (m == 0)
        {
            return ReturnVal{true, full, 0};
        }
        return ReturnVal{true, MakeNode(ShortNode{key.substr(0, m), full, newFlag()}), 0};
    }
    if (FullNode* fullNode = node->ToSonClass<FullNode>())
    {
        const int i = SlotOf(key, 0);
        ReturnVal r = Insert(fullNode->children[i], prefix + key[0], key.substr(1), value);
        if (!r.dirty)
        {
            return ReturnVal{false, node, 0};
        }
        // Unlike a short node, a full node is changed in place. The new flags clear its old hash,
        // so that hash() computes it again, and mark it dirty, so that Commit writes it.
        fullNode->flags = newFlag();
        fullNode->children[i] = r.node;
        return ReturnVal{true, node, 0};
    }
    if (node->ToSonClass<HashNode>())
    {
        nodePtr loaded = ResolveHash(node, prefix);
        ReturnVal r = Insert(loaded, prefix, key, value);
        if (!r.dirty)
        {
            return ReturnVal{false, loaded, 0};
        }
        // The changed node takes the place of the reference in the parent, which still names the
        // old record.
        return ReturnVal{true, r.node, 0};
    }
    // A value: reached exactly at the end of the key.
    if (!key.empty())
    {
        ERRORLOG("trie value reached inside the key: {}", prefix + key);
        BOOST_THROW_EXCEPTION(BadTrieKey() << errinfo_comment(KeyComment("value reached inside the key", prefix + key)));
    }
    // Storing an equal value counts as no change, so the nodes above keep their hashes and Save
    // writes no record for it.
    const bool same = node->ToSonClass<ValueNode>()->value == value->ToSonClass<ValueNode>()->value;
    return ReturnVal{!same, value, 0};
}

nodePtr Trie::ResolveHash(const nodePtr& hashNode, const std::string& prefix)
{
    return DescendKey(hashNode->ToSonClass<HashNode>()->hash);
}

// The cache is asked first, and an empty text counts as not found there. The record passes the
// checks of length, hex text and RLP form in turn before a node is built, and each failure raises,
// so a caller never gets null.
nodePtr Trie::DescendKey(const std::string& hash)
{
    const std::string key = _contractAddress + "_" + hash;
    std::string text;
    if (_cache)
    {
        _cache->get(key, text);
    }
    if (text.empty())
    {
        DBReader reader;
        const DBStatus ret = reader.GetMptValueByMptKey(key, text);
        if (ret != DB_SUCCESS)
        {
            ERRORLOG("GetContractStorageByKey error");
            // A node the trie refers to: building on without it would give another root.
            BOOST_THROW_EXCEPTION(MissingTrieNode() << errinfo_comment(KeyComment(
                                      "trie node not readable (status " + std::to_string(ret) + ")", key)));
        }
    }
    if (text.size() > kMaxRecordText)
    {
        ERRORLOG("trie record of {} characters: {}", text.size(), key);
        BOOST_THROW_EXCEPTION(BadTrieRecord() << errinfo_comment(KeyComment("trie record too long", key)));
    }
    const bytes data = fromHex(text, WhenError::Quiet);
    if (data.empty())
    {
        ERRORLOG("trie record is not hex text: {}", key);
        BOOST_THROW_EXCEPTION(BadTrieRecord() << errinfo_comment(KeyComment("trie record is not hex text", key)));
    }
    RLP item(data, RLP::VeryStrict);
    nodePtr node = DecodeNode(hash, item);
    if (!node)
    {
        ERRORLOG("trie record is not a node: {}", key);
        BOOST_THROW_EXCEPTION(BadTrieRecord() << errinfo_comment(KeyComment("trie record is not a node", key)));
    }
    return node;
}

nodePtr Trie::DecodeNode(const std::string& hash, const RLP& item)
{
    // Nested nodes are decoded recursively and share _depth with the walk that caused the load, so
    // nesting inside a record and the path above it count against one limit.
    DepthGuard guard(_depth);
    const size_t count = item.itemCount();
    if (count == 2)
    {
        return DecodeShort(hash, item);
    }
    if (count == FullNode::kSlots)
    {
        return DecodeFull(hash, item);
    }
    return nullptr;
}

nodePtr Trie::DecodeShort(const std::string& hash, const RLP& item)
{
    ShortNode node;
    // A loaded node keeps the hash it was found under and starts as not dirty, which lets hash()
    // and Commit pass over it while it stays unchanged.
    node.flags = NodeFlag{HashNode{hash}, false};
    node.key = item[0].toString(RLP::LaissezFaire);
    if (HasTerm(node.key))
    {
        // EncodeInto wraps a child's encoding in a byte string, so the value sits one level
        // further in, hence the second index.
        node.child = MakeNode(ValueNode{item[1][0].toString(RLP::LaissezFaire)});
    }
    else
    {
        node.child = DecodeRef(item[1]);
    }
    return MakeNode(std::move(node));
}

nodePtr Trie::DecodeFull(const std::string& hash, const RLP& item)
{
    FullNode node;
    node.flags = NodeFlag{HashNode{hash}, false};
    // Only the digit slots are read; the slot at index 16 stays null in a decoded node.
    for (size_t i = 0; i < 16; ++i)
    {
        RLP child = item[i];
        if (!child.isEmpty())
        {
            node.children[i] = DecodeRef(child);
        }
    }
    return MakeNode(std::move(node));
}

nodePtr Trie::DecodeRef(const RLP& item)
{
    if (item.isData() && item.length() == 0)
    {
        return nullptr;
    }
    // A child reference: the byte string of an encoded 64-digit hash.
    if (item.isData() && item.length() == 66)
    {
        return MakeNode(HashNode{item[0].toString(RLP::LaissezFaire)});
    }
    if (item.isList())
    {
        return DecodeNode("", item);
    }
    return nullptr;
}

// Answers a reference for a short or full node and leaves the node itself in memory, with its hash
// filled in. A hash already there is reused, which keeps the work to the changed paths. References
// and values come back as they are.
nodePtr Trie::hash(const nodePtr& node)
{
    if (const ShortNode* shortNode = node->ToSonClass<ShortNode>())
    {
        if (!shortNode->flags.hash.hash.empty())
        {
            return MakeNode(HashNode{shortNode->flags.hash.hash});
        }
        return HashShortNodeChildren(node);
    }
    if (const FullNode* fullNode = node->ToSonClass<FullNode>())
    {
        if (!fullNode->flags.hash.hash.empty())
        {
            return MakeNode(HashNode{fullNode->flags.hash.hash});
        }
        return HashFullNodeChildren(node);
    }
    return node;
}

nodePtr Trie::HashShortNodeChildren(const nodePtr& node)
{
    ShortNode* shortNode = node->ToSonClass<ShortNode>();
    const nodePtr& child = shortNode->child;
    if (child && (child->ToSonClass<ShortNode>() || child->ToSonClass<FullNode>()))
    {
        // The answer is dropped on purpose: the call matters for the hash it leaves in the child's
        // flags, which Store later uses as the record's key.
        hash(child);
    }
    // Over the node as held: a child held in memory is encoded in full.
    shortNode->flags.hash.hash = ToHash(node);
    return MakeNode(HashNode{shortNode->flags.hash.hash});
}

nodePtr Trie::HashFullNodeChildren(const nodePtr& node)
{
    FullNode* fullNode = node->ToSonClass<FullNode>();
    // The copy holds references in place of the children, so the hash covers the child hashes. The
    // real children stay in fullNode, because Commit still has to walk them.
    FullNode copy;
    for (size_t i = 0; i < 16; ++i)
    {
        if (fullNode->children[i])
        {
            copy.children[i] = hash(fullNode->children[i]);
        }
    }
    fullNode->flags.hash.hash = ToHash(MakeNode(std::move(copy)));
    return MakeNode(HashNode{fullNode->flags.hash.hash});
}

std::string Trie::ToHash(const nodePtr& node) const
{
    // The digest is taken over the hex text of the encoding, not over its raw bytes; a change of
    // letter case would change every hash.
    return Getsha256hash(toHex(Encode(node).out()));
}

RLPStream Trie::Encode(const nodePtr& node) const
{
    RLPStream stream;
    EncodeInto(node, stream);
    return stream;
}

void Trie::EncodeInto(const nodePtr& node, RLPStream& stream) const
{
    if (!node)
    {
        return;
    }
    // Every child is wrapped as a byte string of its own encoding.
    auto wrapped = [this](const nodePtr& child) { return Encode(child).out(); };
    if (const ShortNode* shortNode = node->ToSonClass<ShortNode>())
    {
        stream.appendList(2);
        stream.append(shortNode->key);
        stream.append(wrapped(shortNode->child));
    }
    else if (const FullNode* fullNode = node->ToSonClass<FullNode>())
    {
        stream.appendList(FullNode::kSlots);
        for (const nodePtr& child : fullNode->children)
        {
            if (child)
            {
                stream.append(wrapped(child));
            }
            else
            {
                // An empty string keeps the slot's position; leaving it out would change the item
                // count by which DecodeNode tells the node kinds apart.
                stream.append(std::string());
            }
        }
    }
    else if (const HashNode* hashNode = node->ToSonClass<HashNode>())
    {
        stream.append(hashNode->hash);
    }
    else if (const ValueNode* valueNode = node->ToSonClass<ValueNode>())
    {
        stream.append(valueNode->value);
    }
}

void Trie::Save()
{
    if (!_root)
    {
        return;
    }
    // Hashing comes first because Commit takes each record's key from the flags and replaces
    // children by references as it goes. A second Save finds only a reference at the root and adds
    // nothing.
    hash(_root);
    _root = Commit(_root);
}

nodePtr Trie::Commit(const nodePtr& node)
{
    if (ShortNode* shortNode = node->ToSonClass<ShortNode>())
    {
        // Unchanged since it was loaded: its record exists already, so a reference is enough and
        // nothing below it is visited.
        if (!shortNode->flags.dirty && !shortNode->flags.hash.hash.empty())
        {
            return MakeNode(HashNode{shortNode->flags.hash.hash});
        }
        if (shortNode->child && shortNode->child->ToSonClass<FullNode>())
        {
            // Children go before their parent, so that the parent's record holds a reference and
            // not the whole subtree. A leaf's value is left in place and becomes part of the
            // leaf's own record.
            shortNode->child = Commit(shortNode->child);
        }
        return Store(node);
    }
    if (FullNode* fullNode = node->ToSonClass<FullNode>())
    {
        if (!fullNode->flags.dirty && !fullNode->flags.hash.hash.empty())
        {
            return MakeNode(HashNode{fullNode->flags.hash.hash});
        }
        fullNode->children = commitChildren(*fullNode);
        return Store(node);
    }
    if (node->ToSonClass<HashNode>())
    {
        return node;
    }
    return nullptr;
}

std::array<nodePtr, FullNode::kSlots> Trie::commitChildren(FullNode& node)
{
    std::array<nodePtr, FullNode::kSlots> children;
    for (size_t i = 0; i < 16; ++i)
    {
        const nodePtr& child = node.children[i];
        if (!child)
        {
            continue;
        }
        children[i] = child->ToSonClass<HashNode>() ? child : Commit(child);
    }
    children[16] = node.children[16];
    return children;
}

nodePtr Trie::Store(const nodePtr& node)
{
    const NodeFlag* flags = nullptr;
    if (const ShortNode* shortNode = node->ToSonClass<ShortNode>())
    {
        flags = &shortNode->flags;
    }
    else if (const FullNode* fullNode = node->ToSonClass<FullNode>())
    {
        flags = &fullNode->flags;
    }
    else
    {
        return node;
    }
    // Records are keyed by hash, so equal nodes in different places of the trie share one entry.
    _dirtyNodes[flags->hash.hash] = toHex(Encode(node).out());
    return MakeNode(HashNode{flags->hash.hash});
}

void Trie::GetBlockStorage(std::pair<std::string, std::string>& rootOut, std::map<std::string, std::string>& nodesOut)
{
    if (!_root)
    {
        return;
    }
    std::string rootHash;
    if (const HashNode* hashNode = _root->ToSonClass<HashNode>())
    {
        rootHash = hashNode->hash;
    }
    else if (const ShortNode* shortNode = _root->ToSonClass<ShortNode>())
    {
        rootHash = shortNode->flags.hash.hash;
    }
    else if (const FullNode* fullNode = _root->ToSonClass<FullNode>())
    {
        rootHash = fullNode->flags.hash.hash;
    }
    // Save left no records, so the root is the one the trie was opened with and its hash goes out
    // without a record.
    if (_dirtyNodes.empty())
    {
        rootOut = {rootHash, std::string()};
        return;
    }
    auto it = _dirtyNodes.find(rootHash);
    if (it != _dirtyNodes.end())
    {
        rootOut = {it->first, it->second};
        // Taking the root's record out keeps it from being handed over twice, and also means that
        // a second call answers the root hash with an empty record.
        _dirtyNodes.erase(it);
    }
    else
    {
        rootOut = {rootHash, std::string()};
    }
    nodesOut = _dirtyNodes;
}
