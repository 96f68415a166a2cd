// The envelope read in place: every payload the protobuf parser accepts is accepted
// with the same fields and data, every payload it refuses is refused; the data of a
// sender's form is a view into the payload, not a copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/envelope_view.h"
#include "proto/common.pb.h"

namespace
{
// Encodes one protobuf field by hand, so that the cases can hold orders and repetitions a
// serializer would not write. Field(5, 2, "abc") gives 0x2a (5 << 3 | 2), the length 3, then the
// three letters. For wire type 0 the body must already be the encoded varint, and no length is
// written.
std::string Field(int number, int wireType, const std::string& body)
{
    std::string out;
    // The tag is a single byte, which holds field numbers up to 15.
    out.push_back(static_cast<char>(number << 3 | wireType));
    if (wireType == 2)
    {
        // The length is a single byte as well, so a body must stay under 128 bytes; a longer one
        // needs a varint of several bytes.
        out.push_back(static_cast<char>(body.size()));
    }
    return out + body;
}

// Leaves compress unset, so the tests can also see an absent field read as 0.
std::string SenderForm(const std::string& data)
{
    CommonMsg comm;
    comm.set_version("3.4");
    comm.set_type("TestNetReq");
    comm.set_encrypt(1);
    comm.set_data(data);
    return comm.SerializeAsString();
}
}  // namespace

// The protobuf parser is the reference: a case lists only a payload, and the expected outcome
// comes from parsing it with CommonMsg. A new case therefore needs no expected value.
TEST(EnvelopeView, TakesWhatTheParserTakesAndNothingElse)
{
    const std::string sender = SenderForm("sealed bytes");
    struct Case
    {
        const char* what;
        std::string payload;
    };
    // Raw strings carry an explicit length so that a zero byte inside them does not end them
    // early. In "data length past the end", 0x7f claims 127 bytes where three follow. In "data
    // length one short", data is "ab" and the leftover "c" (0x63) is read as a tag, opening a
    // group for field 12 that nothing closes. In "encrypt of five bytes past 32 bits", the fifth
    // byte holds more bits than a 32-bit value has room for.
    const std::vector<Case> cases = {
        {"sender's form", sender},
        {"empty payload", ""},
        {"no data field", Field(2, 2, "TestNetReq") + Field(1, 2, "3.4")},
        {"data first, fields after it", Field(5, 2, "abc") + Field(2, 2, "T") + Field(4, 0, "\x01")},
        {"data twice: the last one counts", Field(5, 2, "first") + Field(2, 2, "T") + Field(5, 2, "second")},
        {"type twice around data", Field(2, 2, "A") + Field(5, 2, "d") + Field(2, 2, "B")},
        {"unknown fields around data", Field(9, 2, "x") + Field(5, 2, "d") + Field(10, 0, "\x05")},
        {"field 5 as a varint", Field(5, 0, "\x07") + Field(2, 2, "T")},
        {"empty data field", Field(2, 2, "T") + Field(5, 2, "")},
        {"type that is no UTF-8", Field(2, 2, "\xff\xfe") + Field(5, 2, "d")},
        {"type after data that is no UTF-8", Field(5, 2, "d") + Field(2, 2, "\xc3")},
        {"data cut short", sender.substr(0, sender.size() - 3)},
        {"data length past the end", Field(2, 2, "T") + std::string("\x2a\x7f", 2) + "abc"},
        {"field number 0", std::string("\x02\x01x", 3) + Field(5, 2, "d")},
        {"a group around data", std::string("\x4b", 1) + Field(5, 2, "d") + std::string("\x4c", 1)},
        {"an end-group tag alone", Field(5, 2, "d") + std::string("\x4c", 1)},
        {"a varint never ending", Field(5, 2, "d") + std::string("\x20\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11)},
        // The sender's form and its neighbours, read in place or handed to the parser.
        {"every field of the form", Field(1, 2, "1") + Field(2, 2, "T") + Field(3, 0, "\x01") + Field(4, 0, "\x01") +
                                        Field(5, 2, "d")},
        {"encrypt of five bytes, high bits set", Field(2, 2, "T") + std::string("\x18\xff\xff\xff\xff\x0f", 6) +
                                                     Field(5, 2, "d")},
        {"encrypt of five bytes past 32 bits", Field(2, 2, "T") + std::string("\x18\x81\x80\x80\x80\x7f", 6) +
                                                   Field(5, 2, "d")},
        {"encrypt negative (ten bytes)", Field(2, 2, "T") +
                                             std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11) +
                                             Field(5, 2, "d")},
        {"compress of an overlong varint", Field(2, 2, "T") + std::string("\x20\x81\x80\x80\x80\x80\x00", 7) +
                                               Field(5, 2, "d")},
        {"version in UTF-8 beyond ASCII", Field(1, 2, "\xc3\xa9") + Field(5, 2, "d")},
        {"type before version", Field(2, 2, "T") + Field(1, 2, "1") + Field(5, 2, "d")},
        {"version twice", Field(1, 2, "1") + Field(1, 2, "2") + Field(5, 2, "d")},
        {"an empty version written", Field(1, 2, "") + Field(2, 2, "T") + Field(5, 2, "d")},
        {"data length of an overlong varint", Field(2, 2, "T") + std::string("\x2a\x81\x00", 3) + "d"},
        {"data length one short", Field(2, 2, "T") + std::string("\x2a\x02", 2) + "abc"},
        {"pub before data", Field(2, 2, "T") + Field(6, 2, "key") + Field(5, 2, "d")},
        {"sign after data", Field(2, 2, "T") + Field(5, 2, "d") + Field(7, 2, "sig")},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CommonMsg expected;
        const bool parses = expected.ParseFromString(c.payload);
        EnvelopeView view;
        const int code = ParseEnvelope(c.payload, view);
        // Stops the whole test on a mismatch, since comparing fields makes sense only when both
        // sides agree that the payload is valid.
        ASSERT_EQ(code == 0, parses);
        if (!parses)
        {
            EXPECT_EQ(code, -1);
            // After a refusal only the code is checked; the contents of the view are not compared.
            continue;
        }
        EXPECT_EQ(std::string(view.data), expected.data());
        CommonMsg got = view.Fields();
        // Data is put in from the view, so the comparison below covers the whole message,
        // including fields such as pub and sign that have no check of their own.
        got.set_data(std::string(view.data));
        EXPECT_EQ(got.SerializeAsString(), expected.SerializeAsString());
    }
}

TEST(EnvelopeView, TheSendersDataIsReadWhereThePayloadHoldsIt)
{
    // The payload is a named variable because the view points into it; a temporary would be gone
    // before the checks. At 100000 bytes the length of data takes a three-byte varint, which the
    // short cases above do not reach.
    const std::string payload = SenderForm(std::string(100000, 'q'));
    EnvelopeView view;
    ASSERT_EQ(ParseEnvelope(payload, view), 0);
    ASSERT_EQ(view.data.size(), 100000u);
    // Both ends of the view must lie within the payload's memory; a copy would sit elsewhere even
    // though its bytes were equal.
    EXPECT_GE(view.data.data(), payload.data());
    EXPECT_LE(view.data.data() + view.data.size(), payload.data() + payload.size());
    EXPECT_EQ(view.Type(), "TestNetReq");
    EXPECT_EQ(view.Version(), "3.4");
    EXPECT_EQ(view.Encrypt(), 1);
    EXPECT_EQ(view.Compress(), 0);
    // The type is held to the same rule as data: read in place, not copied.
    EXPECT_GE(view.Type().data(), payload.data());
    EXPECT_LE(view.Type().data() + view.Type().size(), payload.data() + payload.size());
}
