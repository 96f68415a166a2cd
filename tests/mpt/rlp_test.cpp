// RLP reading and writing: the standard's vectors (data/rlptest.json and
// data/invalidRLPTest.json, the public RLP test files unchanged), the canonical-form
// checks in their order, the cursor and the stream's list bookkeeping.
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mpt/commondata.h"
#include "mpt/rlp.h"

using namespace dev;

namespace
{
// An unreadable file fails the expectation and gives an empty object, so the callers' check of the
// vector count then ends their test.
nlohmann::json LoadVectors(const std::string& name)
{
    std::ifstream in(std::string(ZOR_SOURCE_DIR) + "/tests/mpt/data/" + name);
    EXPECT_TRUE(in.good()) << name;
    return in.good() ? nlohmann::json::parse(in) : nlohmann::json::object();
}

// An integer of the vectors as its minimal big-endian bytes (0 as no bytes).
bytes IntegerBytes(const bigint& value)
{
    bytes out;
    if (value != 0)
    {
        // Written most significant byte first, so 1024 becomes 04 00. Zero is kept away from this
        // call so that it stays without bytes and encodes as 80.
        boost::multiprecision::export_bits(value, std::back_inserter(out), 8);
    }
    return out;
}

// A text starting with '#' holds a decimal integer, which allows values beyond 64 bits; other
// texts stand for their own characters, and plain numbers must fit in a uint64_t.
bytes ScalarBytes(const nlohmann::json& in)
{
    if (in.is_string())
    {
        const std::string text = in.get<std::string>();
        if (!text.empty() && text[0] == '#')
        {
            return IntegerBytes(bigint(text.substr(1)));
        }
        return asBytes(text);
    }
    return IntegerBytes(bigint(in.get<uint64_t>()));
}

// The item count is announced before the items. The recursion then fills the list, and the stream
// closes it after the last one.
void Write(const nlohmann::json& in, RLPStream& stream)
{
    if (in.is_array())
    {
        stream.appendList(in.size());
        for (const auto& item : in)
        {
            Write(item, stream);
        }
        return;
    }
    stream.append(ScalarBytes(in));
}

// Mirrors Write on the reading side. An ASSERT leaves only the current call, so the callers' loops
// go on after a failure; path tells which nested item was meant.
void ExpectReads(const nlohmann::json& in, const RLP& item, const std::string& path)
{
    if (in.is_array())
    {
        ASSERT_TRUE(item.isList()) << path;
        ASSERT_EQ(item.itemCount(), in.size()) << path;
        for (size_t i = 0; i < in.size(); ++i)
        {
            ExpectReads(in[i], item[i], path + "/" + std::to_string(i));
        }
        // One index past the last item must give a null item, not an error.
        EXPECT_TRUE(item[in.size()].isNull()) << path;
        return;
    }
    ASSERT_TRUE(item.isData()) << path;
    EXPECT_EQ(asBytes(item.toString(RLP::RaiseErrors)), ScalarBytes(in)) << path;
}

// Reads every nested item; raises what the reader raises.
void WalkAll(const RLP& item)
{
    if (item.isList())
    {
        const size_t count = item.itemCount();
        for (size_t i = 0; i < count; ++i)
        {
            WalkAll(item[i]);
        }
    }
    else if (item.isData())
    {
        // The text itself is not used; the call is there for what it raises.
        item.toString(RLP::RaiseErrors);
    }
}

// Returning a marker when nothing is raised makes a missing exception fail the caller's
// comparison. Exceptions of other types pass through to the test.
std::string Comment(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const RLPException& e)
    {
        return CommentOf(e);
    }
    return "<not raised>";
}
}  // namespace

TEST(Rlp, StandardVectorsEncodeAndReadBack)
{
    const nlohmann::json vectors = LoadVectors("rlptest.json");
    // The exact count keeps a shortened or unreadable file from passing as a loop over too few
    // vectors.
    ASSERT_EQ(vectors.size(), 28u);
    for (const auto& [name, test] : vectors.items())
    {
        RLPStream stream;
        Write(test["in"], stream);
        const bytes expected = fromHex(test["out"].get<std::string>());
        // fromHex is quiet here and answers bad hex with no bytes, so an unreadable vector is
        // caught before it is compared.
        ASSERT_FALSE(expected.empty()) << name;
        EXPECT_EQ(toHex(stream.out()), toHex(expected)) << name;
        ExpectReads(test["in"], RLP(expected, RLP::VeryStrict), name);
    }
}

TEST(Rlp, InvalidVectorsAreRefused)
{
    const nlohmann::json vectors = LoadVectors("invalidRLPTest.json");
    ASSERT_EQ(vectors.size(), 26u);
    for (const auto& [name, test] : vectors.items())
    {
        const bytes data = fromHex(test["out"].get<std::string>());
        if (name == "emptyEncoding")
        {
            // No bytes are no item: a null view, not an error.
            ASSERT_TRUE(data.empty());
            RLP item(data, RLP::VeryStrict);
            EXPECT_TRUE(item.isNull());
            EXPECT_EQ(item.actualSize(), 0u);
            continue;
        }
        ASSERT_FALSE(data.empty()) << name;
        // Construction and walking are both inside the check, because a fault in a nested item may
        // show only when that item is read.
        EXPECT_THROW(WalkAll(RLP(data, RLP::VeryStrict)), RLPException) << name;
    }
}

TEST(Rlp, ByteStringsEncodeInTheirShortestForm)
{
    struct Case
    {
        bytes in;
        std::string header;  // the bytes before the string's own
        bool itself;         // the single byte is its own encoding
    };
    // Up to 55 bytes the length is added to 80, so 55 gives b7. From 56 on, b7 plus the number of
    // length bytes comes first: 56 gives b8 38 and 256 gives b9 01 00. A single byte below 80 has
    // no header.
    const std::vector<Case> cases = {
        {{}, "80", false},
        {{0x00}, "", true},
        {{0x7f}, "", true},
        {{0x80}, "81", false},
        {bytes(55, 0x61), "b7", false},
        {bytes(56, 0x61), "b838", false},
        {bytes(256, 0x61), "b90100", false},
    };
    for (const auto& c : cases)
    {
        RLPStream stream;
        stream.append(c.in);
        EXPECT_EQ(toHex(stream.out()), c.header + toHex(c.in)) << c.header;
        RLP item(stream.out(), RLP::VeryStrict);
        EXPECT_EQ(item.isSingleByte(), c.itself);
        // size counts the string's own bytes and actualSize the header as well: 56 and 58 for the
        // 56-byte string.
        EXPECT_EQ(item.size(), c.in.size());
        EXPECT_EQ(item.actualSize(), stream.out().size());
    }
    EXPECT_EQ(toHex(rlpList()), "c0");
    EXPECT_EQ(toHex(rlp("dog")), "83646f67");
    // Compact leaves out leading zeros only.
    RLPStream compact;
    compact.append(bytes{0x00, 0x00, 0x05}, true);
    EXPECT_EQ(toHex(compact.out()), "05");
    RLPStream zero;
    // With every byte a leading zero nothing remains, so the result is the empty string's 80 and
    // not a 00 byte.
    zero.append(bytes{0x00, 0x00}, true);
    EXPECT_EQ(toHex(zero.out()), "80");
}

TEST(Rlp, ListsGetTheirHeaderWhenComplete)
{
    // Two 68-byte items: 136 bytes of payload need the long form f8 88.
    const std::string item(66, 'x');
    // Each item is b8 42 and 66 characters, 68 bytes; twice that is 136, or 88 in hex, and the two
    // header bytes make 138 in all.
    RLPStream two(2);
    two << item << item;
    ASSERT_EQ(two.out().size(), 138u);
    EXPECT_EQ(toHex(two.out()).substr(0, 8), "f888b842");

    // Nested lists close from the inside out; an empty list is one item at once.
    RLPStream nested(3);
    // The inner list becomes c2 61 62, the empty list c0 and the empty string 80. That is 5 bytes
    // of payload, so the outer header is c5.
    nested.appendList(2) << "a" << "b";
    nested.appendList(0);
    nested << "";
    EXPECT_EQ(toHex(nested.out()), "c5c26162c080");

    // A list around an encoded payload.
    RLPStream wrapped;
    // This overload takes a finished payload instead of a count, so no items are awaited
    // afterwards: the four bytes 83 64 6f 67 get the header c4.
    wrapped.appendList(bytesConstRef(rlp("dog")));
    EXPECT_EQ(toHex(wrapped.out()), "c483646f67");
    RLPStream longWrapped;
    const bytes payload(60, 0x01);
    // 60 bytes are above the 55 of the short form, so the header is f8 followed by 3c.
    longWrapped.appendList(bytesConstRef(payload));
    EXPECT_EQ(toHex(longWrapped.out()).substr(0, 4), "f83c");

    // A raw item counts as announced.
    RLPStream raw(2);
    // The second argument is how many of the awaited items the raw bytes stand for; two calls with
    // 1 each complete the list.
    raw.appendRaw(bytesConstRef(rlp("a")), 1).appendRaw(bytesConstRef(rlp("b")), 1);
    EXPECT_EQ(toHex(raw.out()), "c26162");
}

TEST(Rlp, StreamRefusesOpenAndOverfullLists)
{
    RLPStream open(2);
    // One of two announced items is still due, so asking for the bytes must raise instead of
    // returning a list without its header.
    open << "a";
    EXPECT_EQ(Comment([&] { open.out(); }), "listStack is not empty");

    RLPStream overfull(2);
    try
    {
        // The check uses the announced 3, not the single item the bytes really hold; only 2 places
        // are open, and the exception carries both numbers.
        overfull.appendRaw(bytesConstRef(rlp("abc")), 3);
        FAIL() << "not raised";
    }
    catch (const RLPException& e)
    {
        EXPECT_EQ(CommentOf(e), "itemCount too large");
        ASSERT_NE(boost::get_error_info<errinfo_required>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo_required>(e), 2);
        EXPECT_EQ(*boost::get_error_info<errinfo_got>(e), 3);
    }
}

TEST(Rlp, ReadingChecksInTheirOrder)
{
    struct Case
    {
        std::string hex;
        int strictness;
        std::string error;  // "BadRLP", "UndersizeRLP", "OversizeRLP"
    };
    const std::string five = "0102030405";
    // In the last case the announced length is 2^64 - 1. Adding the 9 header bytes in 64 bits
    // would wrap to 8, below the 10 bytes present, and look like trailing bytes; it must be
    // reported as undersized.
    const std::vector<Case> cases = {
        {"8105", RLP::VeryStrict, "BadRLP"},        // a byte below 80 stands for itself
        {"8105", RLP::LaissezFaire, "BadRLP"},      // whatever the strictness, once read
        {"81", RLP::VeryStrict, "BadRLP"},
        {"b805" + five, RLP::VeryStrict, "BadRLP"},  // the short form was required
        {"b90040" + std::string(128, 'a'), RLP::VeryStrict, "BadRLP"},  // leading zero
        {"f800", RLP::VeryStrict, "BadRLP"},
        {"b9", RLP::VeryStrict, "BadRLP"},           // length bytes past the end
        {"b8", RLP::VeryStrict, "BadRLP"},
        {"c1", RLP::RaiseErrors | RLP::RejectTruncated, "UndersizeRLP"},
        {"8000", RLP::RaiseErrors | RLP::RejectTrailingBytes, "OversizeRLP"},
        {"c2" "01", RLP::RaiseErrors | RLP::RejectTruncated, "UndersizeRLP"},
        {"c0ff", RLP::VeryStrict, "OversizeRLP"},
        {"c0" "b9", RLP::VeryStrict, "OversizeRLP"},  // trailing bytes are not read
        {"bf" "0102030405060708" "09", RLP::VeryStrict, "UndersizeRLP"},
        {"ff" "ffffffffffffffff" "00", RLP::VeryStrict, "UndersizeRLP"},  // near 2^64
    };
    for (const auto& c : cases)
    {
        const bytes data = fromHex(c.hex);
        std::string got = "<none>";
        try
        {
            RLP item(data, c.strictness);
            // A lenient view may be constructed without an error, so the size is asked for as well
            // to have the header read.
            item.actualSize();
        }
        catch (const BadRLP&)
        {
            got = "BadRLP";
        }
        catch (const UndersizeRLP&)
        {
            got = "UndersizeRLP";
        }
        catch (const OversizeRLP&)
        {
            got = "OversizeRLP";
        }
        EXPECT_EQ(got, c.error) << c.hex << " strictness " << c.strictness;
    }
    const bytes trailing = fromHex("8000");
    // 80 is complete in one byte while two are given. In the truncated case c1 asks for one byte
    // of payload, so 2 are needed and 1 is there.
    EXPECT_EQ(Comment([&] { RLP(trailing, RLP::RaiseErrors | RLP::RejectTrailingBytes); }),
              "Actual size: 1, data size: 2");
    const bytes truncated = fromHex("c1");
    EXPECT_EQ(Comment([&] { RLP(truncated, RLP::RaiseErrors | RLP::RejectTruncated); }),
              "Actual size: 2, data size: 1");
}

TEST(Rlp, WithoutRaiseErrorsTheWholeItemChecksGiveANullView)
{
    const bytes trailing = fromHex("8000");
    EXPECT_TRUE(RLP(trailing, RLP::RejectTrailingBytes).isNull());
    const bytes truncated = fromHex("c1");
    EXPECT_TRUE(RLP(truncated, RLP::RejectTruncated).isNull());
    // Without the bits the same views stay as they are.
    EXPECT_TRUE(RLP(trailing, RLP::LaissezFaire).isData());
    // The list keeps its kind, since that is read from the first byte alone.
    RLP open(truncated, RLP::LaissezFaire);
    EXPECT_TRUE(open.isList());
    // The payload runs past the end: an empty view; a length above the bytes viewed
    // raises.
    EXPECT_EQ(open.payload().size(), 0u);
    const bytes overlong = fromHex("c301");
    // c3 announces 3 bytes but the whole view has 2, so this raises. The c1 above announces 1 with
    // 1 byte viewed, which gives the empty view.
    EXPECT_THROW(RLP(overlong, RLP::LaissezFaire).payload(), BadRLP);
}

TEST(Rlp, KindsTextAndIndexing)
{
    const bytes list = fromHex("c883646f6783676f64");  // ["dog", "god"]
    RLP item(list, RLP::VeryStrict);
    EXPECT_TRUE(item.isList());
    EXPECT_FALSE(item.isData());
    // Without RaiseErrors in the flags, reading a list as text gives an empty string; with it the
    // same call raises BadCast.
    EXPECT_EQ(item.toString(1), "");
    EXPECT_THROW(item.toString(RLP::RaiseErrors), BadCast);
    EXPECT_EQ(item.itemCount(), 2u);
    // size is for byte strings only; a list answers 0 although it holds two items.
    EXPECT_EQ(item.size(), 0u);

    // Any order of indexes gives the same items.
    EXPECT_EQ(item[1].toString(RLP::RaiseErrors), "god");
    EXPECT_EQ(item[0].toString(RLP::RaiseErrors), "dog");
    EXPECT_EQ(item[1].toString(RLP::RaiseErrors), "god");
    RLP past = item[2];
    EXPECT_TRUE(past.isNull());
    EXPECT_FALSE(past.isData());
    EXPECT_FALSE(past.isList());
    EXPECT_FALSE(past.isEmpty());
    EXPECT_TRUE(item[7].isNull());
    EXPECT_EQ(item[0].toString(RLP::RaiseErrors), "dog");

    // A byte string whose payload is itself encoded is indexed the same way.
    const bytes wrapped = fromHex("84" "83646f67");
    RLP outer(wrapped, RLP::VeryStrict);
    // itemCount stays 0 for a byte string, so it cannot serve as the bound for indexing into such
    // a payload.
    EXPECT_EQ(outer.itemCount(), 0u);
    EXPECT_EQ(outer[0].toString(RLP::RaiseErrors), "dog");

    for (const std::string hex : {"80", "c0"})
    {
        const bytes empty = fromHex(hex);
        EXPECT_TRUE(RLP(empty, RLP::VeryStrict).isEmpty()) << hex;
    }
    // Null and empty differ: an empty item has the encoding 80 or c0, a null one has no bytes at
    // all.
    EXPECT_FALSE(RLP().isEmpty());
    EXPECT_FALSE(RLP(fromHex("00"), RLP::VeryStrict).isEmpty());
    EXPECT_EQ(RLP().toString(1), "");
    EXPECT_THROW(RLP().toString(RLP::RaiseErrors), BadCast);

    const bytes single = fromHex("05");
    RLP byte(single, RLP::VeryStrict);
    EXPECT_EQ(byte.toString(RLP::RaiseErrors), "\x05");
    // The byte is its own payload, so there is no header to skip.
    EXPECT_EQ(byte.payloadOffset(), 0u);
    // 112 hex digits are 56 zero bytes, and each is an item by itself. The length 38 takes one
    // byte after f8, so the payload starts at 2 and the whole takes 58 bytes.
    const bytes longList = fromHex("f838" + std::string(112, '0'));
    RLP longItem(longList, RLP::VeryStrict);
    EXPECT_EQ(longItem.lengthSize(), 1u);
    EXPECT_EQ(longItem.payloadOffset(), 2u);
    EXPECT_EQ(longItem.itemCount(), 56u);
    EXPECT_EQ(RLP::sizeAsEncoded(bytesConstRef(longList)), 58u);
}
