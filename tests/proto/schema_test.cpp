// The schema files are a stored and wire format: these tests pin the message names, field
// numbers, types and labels that stored records and peers rely on.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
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
    // One message from each file is enough to reach its file descriptor. Naming the generated
    // class is what makes the linker keep that file, and with it the file's entry in the generated
    // pool.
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
    // A set, so listing one file twice in SchemaFiles would leave a name short here and also spoil
    // the message count.
    std::set<std::string> names;
    int messages = 0;
    int enums = 0;
    for (const FileDescriptor* f : SchemaFiles())
    {
        names.insert(f->name());
        EXPECT_EQ(f->package(), "") << f->name();
        // In proto3 a plain scalar that is zero is left out when writing, and the byte checks
        // further down depend on that.
        EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3) << f->name();
        EXPECT_EQ(f->service_count(), 0) << f->name();
        messages += f->message_type_count();
        enums += f->enum_type_count();
        for (int i = 0; i < f->message_type_count(); ++i)
        {
            // The envelope carries the full name; without a package it is the short name.
            EXPECT_EQ(f->message_type(i)->full_name(), f->message_type(i)->name());
            // A map field would bring a nested entry type with it, so this also rules out maps. It
            // lets the table comparison look at top-level messages alone.
            EXPECT_EQ(f->message_type(i)->nested_type_count(), 0) << f->message_type(i)->name();
        }
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(messages, 160);
    EXPECT_EQ(enums, 2);
}

TEST(SchemaFiles, ImportsAsDeclared)
{
    // Collects direct imports only, as a set, so their order in the schema file does not matter.
    // The descriptor must not be null.
    auto deps = [](const FileDescriptor* f) {
        std::set<std::string> d;
        for (int i = 0; i < f->dependency_count(); ++i) d.insert(f->dependency(i)->name());
        return d;
    };
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    // Called for its effect and not its result: it keeps the generated files linked, without which
    // the lookups by name could answer null.
    SchemaFiles();
    EXPECT_EQ(deps(pool->FindFileByName("transaction.proto")), std::set<std::string>{"sign.proto"});
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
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
    // These spellings are part of the format, because the envelope names its content by type name.
    // Correcting one would make peers fail to find the message.
    for (const char* name : {"SeekPreHashByHightReq", "SeekPreHashByHightAck", "preHashPair",
                             "newSeekContractPreHashReq", "newSeekContractPreHashAck", "GetRpcSySInfoReq",
                             "SDKBonusamout", "Claimtx", "CBlock", "TxMsgReq", "CommonMsg",
                             "KeyExchangeRequest", "KeyExchangeResponse", "RegisterNodeReq",
                             "BuildBlockBroadcastMsg", "GetSDKAck"})
        EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
}

// The schema table (tests/proto/schema_table.txt) as sets of lines in one form, so that
// the descriptors can be compared with it in both directions.
struct SchemaTable
{
    std::set<std::string> messages;  // "message <name> <file>"
    std::set<std::string> fields;    // "field <message> <number> <name> <label> <type>"
    std::set<std::string> enums;     // "enum <name> <file>"
    std::set<std::string> values;    // "value <enum> <name> <number>"
};

// Reads the table line by line and files each line under its first word. Problems are reported as
// test failures while reading goes on, so one bad line does not hide the rest.
SchemaTable ReadSchemaTable()
{
    SchemaTable table;
    std::ifstream in(std::string(ZOR_SOURCE_DIR) + "/tests/proto/schema_table.txt");
    EXPECT_TRUE(in.is_open());
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream words(line);
        // Splits at any run of white space, so the columns of the table may be aligned freely.
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        // The empty test comes first, because w[0] does not exist for a blank line.
        if (w.empty() || w[0][0] == '#')
        {
            continue;
        }
        // Words are joined again by single blanks: "message   CBlock  block.proto" becomes
        // "message CBlock block.proto", the exact form DescribeSchemas builds.
        std::string joined;
        for (const auto& word : w)
        {
            joined += (joined.empty() ? "" : " ") + word;
        }
        // For each kind, the number of words a line must have, the kind itself included, and the
        // set it goes to. A field line has six: kind, message, number, name, label and type.
        const std::map<std::string, std::pair<size_t, std::set<std::string>*>> kinds = {
            {"message", {3, &table.messages}}, {"field", {6, &table.fields}},
            {"enum", {3, &table.enums}},       {"value", {4, &table.values}}};
        auto kind = kinds.find(w[0]);
        EXPECT_TRUE(kind != kinds.end() && kind->second.first == w.size()) << line;
        // A line of a known kind with the wrong number of words is reported and still stored; one
        // of an unknown kind is reported and dropped.
        if (kind != kinds.end())
        {
            // insert answers false for a line already present, which a set would otherwise swallow
            // silently.
            EXPECT_TRUE(kind->second.second->insert(joined).second) << "twice: " << line;
        }
    }
    return table;
}

// The prefixes keep message and enum types apart from scalars and from each other, and name the
// exact type, so pointing a field at another message shows as a difference.
std::string FieldType(const FieldDescriptor* f)
{
    switch (f->type())
    {
        case FieldDescriptor::TYPE_MESSAGE:
            return "message:" + std::string(f->message_type()->full_name());
        case FieldDescriptor::TYPE_ENUM:
            return "enum:" + std::string(f->enum_type()->full_name());
        default:
            // This is the type as the schema spells it, such as "sint32". The C++ type would not
            // do: sint32 and int32 share it, yet are written differently.
            return f->type_name();
    }
}

// The generated descriptors in the table's form.
SchemaTable DescribeSchemas()
{
    SchemaTable actual;
    for (const FileDescriptor* file : SchemaFiles())
    {
        const std::string fileName(file->name());
        for (int i = 0; i < file->message_type_count(); ++i)
        {
            const Descriptor* m = file->message_type(i);
            const std::string name(m->name());
            actual.messages.insert("message " + name + " " + fileName);
            for (int j = 0; j < m->field_count(); ++j)
            {
                const FieldDescriptor* f = m->field(j);
                // proto3 "optional" (explicit presence) would change the JSON form.
                EXPECT_FALSE(f->has_presence() && f->type() != FieldDescriptor::TYPE_MESSAGE) << f->full_name();
                // A field that is not repeated is written as "optional" here, although proto3
                // schemas normally give no label; the table has to use the same word.
                const char* label = f->is_repeated() ? "repeated" : "optional";
                actual.fields.insert("field " + name + " " + std::to_string(f->number()) + " " + std::string(f->name()) +
                                     " " + label + " " + FieldType(f));
                // Strings, bytes and messages cannot be packed. For the remaining repeated types
                // packing changes the bytes written, so it is pinned although the table has no
                // column for it.
                if (f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_STRING &&
                    f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
                {
                    EXPECT_TRUE(f->is_packed()) << f->full_name();
                }
            }
        }
        for (int i = 0; i < file->enum_type_count(); ++i)
        {
            const auto* e = file->enum_type(i);
            const std::string name(e->name());
            actual.enums.insert("enum " + name + " " + fileName);
            for (int j = 0; j < e->value_count(); ++j)
            {
                actual.values.insert("value " + name + " " + std::string(e->value(j)->name()) + " " +
                                     std::to_string(e->value(j)->number()));
            }
        }
    }
    return actual;
}

// Lines of `a` that `b` lacks.
std::vector<std::string> Missing(const std::set<std::string>& a, const std::set<std::string>& b)
{
    // set_difference needs both ranges sorted in the same order, which std::set guarantees. With a
    // = {1, 2, 3} and b = {2} the result is {1, 3}.
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// Every message's every field (number, name, label, type) and every enumeration value,
// against the table: a changed type (sint32 to int32), number or label breaks stored
// records and the wire.
TEST(SchemaTable, EveryMessageFieldAndEnumValueAsInTheTable)
{
    const SchemaTable expected = ReadSchemaTable();
    const SchemaTable actual = DescribeSchemas();
    // The totals are checked on the table itself, so an unreadable or shortened table is noticed
    // directly and not only through the differences below.
    EXPECT_EQ(expected.messages.size(), 160u);
    EXPECT_EQ(expected.enums.size(), 2u);
    const std::pair<const std::set<std::string>*, const std::set<std::string>*> parts[] = {
        {&expected.messages, &actual.messages},
        {&expected.fields, &actual.fields},
        {&expected.enums, &actual.enums},
        {&expected.values, &actual.values}};
    for (const auto& [want, got] : parts)
    {
        // Compared both ways: this direction finds what was removed, the next what was added. A
        // field moved from number 3 to 4 shows up twice, once as the old line and once as the new.
        for (const auto& line : Missing(*want, *got))
        {
            ADD_FAILURE() << "in the table, not in the schemas: " << line;
        }
        for (const auto& line : Missing(*got, *want))
        {
            ADD_FAILURE() << "in the schemas, not in the table: " << line;
        }
    }
}

TEST(SchemaWire, TransactionWithOnlyHashIsThatFieldAlone)
{
    CTransaction tx;
    tx.set_hash("ab");
    // The three zeros are set on purpose: setting a proto3 scalar to its default must leave no
    // bytes, so the result holds hash alone. Its tag is 5 x 8 + 2 = 42, or 0x2a.
    tx.set_version(0);
    tx.set_n(0);
    tx.set_consensus(0);
    // Tag of field 5 (length-delimited) is 0x2a.
    EXPECT_EQ(tx.SerializeAsString(), std::string("\x2a\x02" "ab", 4));
}

TEST(SchemaWire, GenesisTxTypeRoundTrips)
{
    CTransaction tx;
    // The largest 32-bit value needs five varint bytes: four carry 7 bits each, 28 together, and
    // the last holds the remaining 4 as 0x0f. A negative int32 would take ten bytes, so the type
    // shows in the length.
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
    // Index 0 is a real output index, yet setting it writes nothing: the bytes match those of a
    // message that never set n. A reader cannot tell the two apart.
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
    // Copied before hash and signature are added, so both blocks share all other content.
    CBlock signed_ = unsigned_;
    signed_.set_hash("h");
    signed_.add_sign()->set_sign("s");
    // Clearing must leave no trace, not even an empty field. Otherwise bytes taken from a signed
    // block after clearing would differ from those of the unsigned one.
    signed_.clear_hash();
    signed_.clear_sign();
    EXPECT_EQ(signed_.SerializeAsString(), unsigned_.SerializeAsString());
}

TEST(SchemaWire, RegisterAckLocalFieldsAreZeroOnTheWire)
{
    RegisterNodeAck ack;
    // Only msg_id is set, and only it may appear: tag 0x12 (field 2), length 1 and the letter. The
    // fields left at zero add nothing.
    ack.set_msg_id("m");
    EXPECT_EQ(ack.SerializeAsString(), std::string("\x12\x01m", 3));
}

TEST(SchemaWire, UnknownFieldsSurviveReserialization)
{
    // A SyncNodeReq carrying the unused field 2 parses and keeps it.
    const std::string withGap = std::string("\x0a\x01" "a" "\x12\x01" "x" "\x1a\x01" "m", 9);
    // The input holds fields 1, 2 and 3 in that order, and comes out as 1, 3, 2. The content
    // survives but the bytes do not, so a hash of the received bytes need not match one of the
    // message written again.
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
    // Each value differs from its type's default, because ListFields leaves out proto3 scalars
    // that are zero or empty.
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
    // ListFields gives the fields in number order, so entry 0 must be field 1 and entry 4 field 5.
    // A gap or another number would show here.
    for (size_t i = 0; i < set.size(); ++i) EXPECT_EQ(set[i]->number(), static_cast<int>(i) + 1);
}

}  // namespace
