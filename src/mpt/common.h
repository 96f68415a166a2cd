#ifndef ZOR_MPT_COMMON_H
#define ZOR_MPT_COMMON_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

// Byte buffers, non-owning byte views and 256-bit unsigned integers with their
// big-endian byte forms. Values only: every function here is safe from any thread.
namespace dev
{
using byte = uint8_t;
using bytes = std::vector<byte>;

// 256-bit unsigned integer with wrap-around arithmetic.
using Uint256 = boost::multiprecision::number<boost::multiprecision::cpp_int_backend<
    256, 256, boost::multiprecision::unsigned_magnitude, boost::multiprecision::unchecked, void>>;

// A view of `count` elements at `data` that it does not own. A view made without
// data is null (data() is nullptr); every operation on a view keeps its indexes
// inside the viewed elements.
template <class T>
class vector_ref
{
public:
    using element_type = T;
    using mutable_type = std::remove_const_t<T>;

    vector_ref() = default;
    vector_ref(T* data, size_t count) : _data(data), _count(data ? count : 0) {}
    // Views the vector's elements (a null view for an empty vector).
    vector_ref(const std::vector<mutable_type>& v)
        requires std::is_const_v<T>
        : _data(v.empty() ? nullptr : v.data()), _count(v.size())
    {
    }
    vector_ref(std::vector<mutable_type>& v) : _data(v.empty() ? nullptr : v.data()), _count(v.size()) {}
    // Views the characters of a text as bytes.
    explicit vector_ref(const std::string& text)
        requires std::is_const_v<T>
        : _data(text.empty() ? nullptr : reinterpret_cast<T*>(text.data())), _count(text.size())
    {
    }

    size_t size() const { return _count; }
    bool empty() const { return _count == 0; }
    T* data() const { return _data; }
    T* begin() const { return _data; }
    T* end() const { return _data + _count; }

    // The element at i; a null view or i >= size() is a programming error.
    T& operator[](size_t i) const
    {
        assert(_data && i < _count);
        return _data[i];
    }

    // The `count` elements from `begin`; an empty view when the view is null or
    // they are not all inside it.
    vector_ref cropped(size_t begin, size_t count) const
    {
        if (_data && begin <= _count && count <= _count && begin + count <= _count)
        {
            return vector_ref(_data + begin, count);
        }
        return vector_ref();
    }
    // From `begin` to the end; an empty view when the view is null or begin > size().
    // cropped(size()) is an empty view that still points at the end.
    vector_ref cropped(size_t begin) const
    {
        if (_data && begin <= _count)
        {
            return vector_ref(_data + begin, _count - begin, true);
        }
        return vector_ref();
    }

    void reset()
    {
        _data = nullptr;
        _count = 0;
    }

    // The viewed bytes as text.
    std::string toString() const
    {
        return _count ? std::string(reinterpret_cast<const char*>(_data), _count * sizeof(T)) : std::string();
    }

    // A copy of the viewed elements.
    std::vector<mutable_type> toVector() const { return std::vector<mutable_type>(begin(), end()); }

private:
    // Keeps the pointer even for a count of 0 (the end of a cropped view).
    vector_ref(T* data, size_t count, bool) : _data(data), _count(count) {}

    T* _data = nullptr;
    size_t _count = 0;
};

using bytesConstRef = vector_ref<const byte>;
using bytesRef = vector_ref<byte>;

// Writes `value` big-endian into all of `out` (a buffer of fixed size): the last byte
// holds the lowest 8 bits; bits that do not fit are dropped, bytes the value does not
// reach are 0.
template <class Out>
void toBigEndian(Uint256 value, Out& out)
{
    for (auto i = out.size(); i != 0; value >>= 8, --i)
    {
        out[i - 1] = static_cast<typename Out::value_type>(static_cast<uint8_t>(value & 0xff));
    }
}

// For each byte in order: value = value * 256 + byte (bits beyond 256 are dropped).
template <class In>
Uint256 fromBigEndian(const In& in)
{
    Uint256 value = 0;
    for (auto b : in)
    {
        value = (value << 8) | static_cast<uint8_t>(b);
    }
    return value;
}

// The value big-endian without leading zero bytes, padded with leading zeros to at
// least `minBytes` bytes (0 with minBytes 0 gives no bytes).
bytes toCompactBigEndian(Uint256 value, unsigned minBytes = 0);

// The lowest 64 bits.
uint64_t toUint64(const Uint256& value);
}  // namespace dev

#endif
