#ifndef ZOR_NET_CYCLICLIST_H
#define ZOR_NET_CYCLICLIST_H

#include <vector>

// A small doubly linked ring and its iterator. Used to lay address lists, peer
// records and block replies out as a circle and take windows around a position.
//
// Steps wrap around: one step back from begin() is the last element, `size` steps
// forward come back to the start; steps are walked node by node (never reduced
// modulo the size). end() is the last element itself, not a position past it, so a
// whole walk runs while the iterator is not end() and then handles end() once more.
//
// No lock: a ring is built, used and dropped by one thread. The ring owns its nodes
// and holds copies of the elements; it cannot be copied or assigned.

// Iterator over a ring node type N (Cycliclist<T>::Node<T>). A null node pointer is
// "no position": stepping it keeps it null.
template <typename N>
class ListIter
{
public:
    ListIter() = default;
    explicit ListIter(N* node) : _node(node) {}

    // The ring node, for access to `value`. Undefined on a null iterator.
    N* operator->() const { return _node; }
    N* node() const { return _node; }
    bool isNull() const { return _node == nullptr; }

    // Moves to the next node and answers the iterator itself, already moved.
    ListIter& operator++(int)
    {
        if (_node != nullptr) _node = _node->next();
        return *this;
    }
    // Moves to the previous node and answers the iterator itself, already moved.
    ListIter& operator--(int)
    {
        if (_node != nullptr) _node = _node->prev();
        return *this;
    }

    // n steps along next; a negative n walks -n steps along prev.
    ListIter operator+(int n) const
    {
        N* p = _node;
        if (p == nullptr) return ListIter(nullptr);
        if (n >= 0)
        {
            for (int i = 0; i < n; ++i) p = p->next();
        }
        else
        {
            for (int i = 0; i < -n; ++i) p = p->prev();
        }
        return ListIter(p);
    }
    // n steps along prev; a negative n walks -n steps along next.
    ListIter operator-(int n) const
    {
        if (n == 0) return *this;
        // Negating INT_MIN would overflow: walk one step and then the rest.
        if (n < -2147483647) return (*this + 1) + 2147483647;
        return *this + (-n);
    }

    // Identity of the node, not equality of the values.
    bool operator==(const ListIter& other) const { return _node == other._node; }
    bool operator!=(const ListIter& other) const { return _node != other._node; }

private:
    N* _node = nullptr;
};

template <typename T>
class Cycliclist
{
public:
    template <typename U>
    class Node
    {
    public:
        explicit Node(const U& v) : value(v) {}
        Node* prev() const { return _prev; }
        Node* next() const { return _next; }

        U value;

    private:
        friend class Cycliclist;
        Node* _prev = nullptr;
        Node* _next = nullptr;
    };

    using RingNode = Node<T>;
    using iterator = ListIter<RingNode>;

    Cycliclist() = default;
    ~Cycliclist() { clear(); }
    Cycliclist(const Cycliclist&) = delete;
    Cycliclist& operator=(const Cycliclist&) = delete;

    // Appends a copy of v after the last element.
    void push_back(const T& v)
    {
        auto* node = new RingNode(v);
        if (_first == nullptr)
        {
            node->_prev = node;
            node->_next = node;
            _first = node;
            _last = node;
        }
        else
        {
            node->_next = _first;
            node->_prev = _last;
            _last->_next = node;
            _first->_prev = node;
            _last = node;
        }
        ++_size;
    }

    bool isEmpty() const { return _size == 0; }
    int size() const { return _size; }

    // On the first element; a null iterator when empty.
    iterator begin() const { return iterator(_first); }
    // On the last element itself; a null iterator when empty.
    iterator end() const { return iterator(_last); }

    // The element reached by stepping i places from begin(); i may be negative or
    // not less than size() and wraps. The ring must not be empty.
    T& operator[](int i) { return (begin() + i)->value; }
    const T& operator[](int i) const { return (begin() + i)->value; }

    // Frees every node; the ring is empty afterwards and can be filled again.
    void clear()
    {
        if (_first != nullptr)
        {
            RingNode* p = _first->_next;
            _first->_next = nullptr;
            while (p != nullptr)
            {
                RingNode* next = p->_next;
                delete p;
                p = next;
            }
        }
        _first = nullptr;
        _last = nullptr;
        _size = 0;
    }

    // Offers every element, in ring order from the first, exactly once to pred (called
    // with an iterator) and answers the iterators for which pred was true. Callers may
    // use pred only for its side effects. An empty ring offers nothing.
    template <typename Pred>
    std::vector<iterator> filter(Pred pred) const
    {
        std::vector<iterator> out;
        if (_first == nullptr) return out;
        iterator it = begin();
        const iterator last = end();
        while (it != last)
        {
            if (pred(it)) out.push_back(it);
            it++;
        }
        if (pred(it)) out.push_back(it);
        return out;
    }

private:
    RingNode* _first = nullptr;
    RingNode* _last = nullptr;
    int _size = 0;
};

#endif
