#ifndef ZOR_MPT_NODE_H
#define ZOR_MPT_NODE_H

#include <array>
#include <memory>
#include <string>
#include <utility>

// The node kinds of the contract state trie. Nodes are held through shared pointers
// to Object, shared between parents and lookup results, and changed in place; they
// belong to the one thread that owns their Trie.
namespace dev
{
class Object;
using nodePtr = std::shared_ptr<Object>;

enum class NodeKind
{
    Short,
    Full,
    Hash,
    Value,
};

// A reference to a node that lives in storage, by its 64-digit hash.
struct HashNode
{
    std::string hash;
};

struct ValueNode
{
    std::string value;
};

// hash: empty until the node is hashed (or the hash it was loaded under);
// dirty: changed since it was loaded.
struct NodeFlag
{
    HashNode hash;
    bool dirty = false;
};

// A run of key characters; the key ends with "z" exactly when the node is a leaf, whose
// child is then a ValueNode (else a FullNode or a HashNode).
struct ShortNode
{
    std::string key;
    nodePtr child;
    NodeFlag flags;
};

// Slot i for key character value i; slot 16 is never filled by hexadecimal keys.
struct FullNode
{
    static constexpr size_t kSlots = 17;
    std::array<nodePtr, kSlots> children;
    NodeFlag flags;
};

template <class T>
struct NodeKindOf;
template <>
struct NodeKindOf<ShortNode>
{
    static constexpr NodeKind value = NodeKind::Short;
};
template <>
struct NodeKindOf<FullNode>
{
    static constexpr NodeKind value = NodeKind::Full;
};
template <>
struct NodeKindOf<HashNode>
{
    static constexpr NodeKind value = NodeKind::Hash;
};
template <>
struct NodeKindOf<ValueNode>
{
    static constexpr NodeKind value = NodeKind::Value;
};

template <class T>
class packing;

// The base of every node; `kind` tells which class a packing holds.
class Object
{
public:
    virtual ~Object() = default;
    NodeKind kind() const { return _kind; }

    // The held node when it is a T, else null; valid while the Object lives.
    template <class T>
    T* ToSonClass()
    {
        return _kind == NodeKindOf<T>::value ? &static_cast<packing<T>*>(this)->node : nullptr;
    }
    template <class T>
    const T* ToSonClass() const
    {
        return _kind == NodeKindOf<T>::value ? &static_cast<const packing<T>*>(this)->node : nullptr;
    }

protected:
    explicit Object(NodeKind kind) : _kind(kind) {}

private:
    NodeKind _kind;
};

template <class T>
class packing : public Object
{
public:
    explicit packing(T held) : Object(NodeKindOf<T>::value), node(std::move(held)) {}
    T node;
};

template <class T>
nodePtr MakeNode(T node)
{
    return std::make_shared<packing<T>>(std::move(node));
}

// A lookup step: the value found (or null) and the node to stand in the parent's
// slot from now on (null for no change).
struct ReturnNode
{
    nodePtr value;
    nodePtr newNode;
};

// An insertion step: whether anything changed, the node replacing the one visited,
// and an error code (0).
struct ReturnVal
{
    bool dirty = false;
    nodePtr node;
    int error = 0;
};
}  // namespace dev

#endif
