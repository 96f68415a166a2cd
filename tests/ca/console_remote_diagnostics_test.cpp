// The console side of the remote diagnostics: the typed times and names, the requests
// built from them, the answer file and what happens when no answer comes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "../utils/temp_cwd.h"
#include "ca/console_input.h"
#include "ca/console_remote_diagnostics.h"
#include "common/global_data.h"

#include "sync_block.pb.h"

namespace
{
// Drives each remote diagnostics operation from typed input to the answer file, with a recording
// fake in place of the registry, the network and the clock. An operation reads and checks its
// input, creates a wait, registers the asked node, sends the request, waits for data and writes a
// file in the working directory, so the tests check at which of these steps it stops. Tests that
// look at files work in a temporary directory. One test puts the real wait registry behind the
// same callbacks.
const std::string kNode(40, 'b');
const std::string kSelf(40, 'a');

// A stand-in for the registry and the transport: records what was asked and answers
// with `replies` (or not at all).
struct FakeRemote
{
    bool createOk = true;
    bool addOk = true;
    bool answered = true;
    // Serialized answers, handed over by waitData as they are, so a test can also supply bytes
    // that do not parse.
    std::vector<std::string> replies;
    // The fixed clock makes file names predictable: its space becomes "_", which gives names
    // ending in "2025-01-05_12:34:56".
    std::string now = "2025-01-05 12:34:56";

    int creates = 0;
    // These two keep the arguments of the latest createWait call only, while the lists below grow
    // over all calls on this object.
    uint32_t timeout = 0;
    uint32_t count = 0;
    std::vector<std::pair<std::string, std::string>> registered;  // msg id, node
    std::vector<std::pair<std::string, std::string>> sentTo;      // node, type name
    std::vector<std::string> sentBytes;
    int pauses = 0;

    // The callbacks capture this object by pointer, so it has to outlive the returned services and
    // stay where it is. File writing is the default one, which means that a successful operation
    // leaves a real file in the current directory.
    RemoteDiagnosticsServices Services()
    {
        RemoteDiagnosticsServices s;
        s.selfId = [] { return kSelf; };
        s.createWait = [this](uint32_t t, uint32_t c, std::string& msgId) {
            ++creates;
            timeout = t;
            count = c;
            // The id is fixed so that a test can follow it from the wait through the registration
            // into the request.
            msgId = "wait-1";
            return createOk;
        };
        s.addResNode = [this](const std::string& msgId, const std::string& node) {
            registered.emplace_back(msgId, node);
            return addOk;
        };
        s.send = [this](const std::string& node, const google::protobuf::Message& req) {
            sentTo.emplace_back(node, req.GetTypeName());
            // The request is kept as bytes and its type as a name, because only a reference is
            // passed in; tests parse the bytes back into the concrete type.
            sentBytes.push_back(req.SerializeAsString());
        };
        s.waitData = [this](const std::string&, std::vector<std::string>& out) {
            out = replies;
            return answered;
        };
        s.now = [this] { return now; };
        s.pause = [this] { ++pauses; };
        s.writeFile = RemoteDiagnosticsServices::Default().writeFile;
        return s;
    }

    // Replaces any earlier replies with one answer from kNode for the fixed wait id. It works for
    // message types that have address, msg_id and data fields.
    template <typename Ack>
    void AnswerWith(const std::string& data)
    {
        Ack ack;
        ack.set_address(kNode);
        ack.set_msg_id("wait-1");
        ack.set_data(data);
        replies = {ack.SerializeAsString()};
    }
};

struct Outcome
{
    int code = 0;
    std::string out;
    std::string err;
};

using Operation = int (*)(std::istream&, std::ostream&, std::ostream&, const RemoteDiagnosticsServices&);

// Runs one operation on its own streams, so output does not mix between runs. The fake is passed
// by reference and its counters add up when a test reuses it.
Outcome Drive(Operation op, const std::string& input, FakeRemote& remote)
{
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    Outcome run;
    run.code = op(in, out, err, remote.Services());
    run.out = out.str();
    run.err = err.str();
    return run;
}

std::vector<std::string> FilesIn(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
    {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kStartPrompt =
    "Please enter the startTime minutes(UTC format) (eg: from 2025-01-05-00:00:00 to 2025-01-05-23:59:59)\n";
const std::string kEndPrompt =
    "Please enter the endTime minutes(UTC format) (eg: from 2025-01-05-00:00:00 to 2025-01-05-23:59:59)\n";
const std::string kNamePrompt = "Please enter the remote log compeletely name: (eg:zor_2025-01-08.log)\n";
}  // namespace

TEST(RemoteTimeText, FormatAndConversions)
{
    // The whole text has to match: one digit too few, one too many, a trailing newline or a
    // leading "x" each make it invalid.
    const struct
    {
        std::string text;
        bool valid;
    } formats[] = {
        {"2025-01-05-00:00:00", true},
        {"9999-99-99-99:99:99", true},  // the shape only; the key check refuses it later
        {"2025-01-05 00:00:00", false},
        {"2025-01-05-00:00:0", false},
        {"2025-01-05-00:00:000", false},
        {"2025-01-05-00:00:00\n", false},
        {"2025-1-05-00:00:00", false},
        {"2025-01-05-00-00:00", false},
        {"2025/01/05-00:00:00", false},
        {"2025-01-05-0a:00:00", false},
        {"x2025-01-05-00:00:00", false},
        {"", false},
    };
    for (const auto& row : formats)
    {
        EXPECT_EQ(IsValidTimeFormat(row.text), row.valid) << row.text;
    }
    // Only the third dash changes, which is the one between date and time; a text with fewer
    // dashes comes back as it was.
    const std::pair<std::string, std::string> dashes[] = {
        {"2025-01-05-00:00:00", "2025-01-05 00:00:00"},
        {"a-b-c-d-e", "a-b-c d-e"},
        {"a-b", "a-b"},
        {"", ""},
    };
    for (const auto& [text, replaced] : dashes)
    {
        EXPECT_EQ(ReplaceThirdDashWithSpace(text), replaced) << text;
    }
    // Spaces are replaced one for one and not merged, so two in a row give two underscores.
    EXPECT_EQ(ReplaceSpacesWithUnderscores(" a b  c "), "_a_b__c_");
}

TEST(RemoteLogByTime, RefusalsEndTheOperationBeforeAnythingIsAsked)
{
    TempCwd cwd;
    const std::string day = "2025-01-05-";
    const std::string good = "zor_2025-01-05.log";
    // Each row passes the checks before the one it targets, so the rows also show their order:
    // start time, end time, time order, file name, node id, output name. Month 13 and 30 February
    // have the right shape and are still refused. Equal times count as a wrong order. A log name
    // of 17 or 19 characters is refused where one of 18 passes, and an id has to have 40
    // characters after an optional "0x".
    const struct
    {
        std::string input;
        int code;
        std::string err;
    } rows[] = {
        {"", kRemoteBadStartTime, "Error: Invalid start time format. Please try again.\n"},
        // Typed with a space in place of the third "-": two words, neither a time.
        {"2025-01-05 00:00:00", kRemoteBadStartTime, "Error: Invalid start time format. Please try again.\n"},
        {"2025-13-05-00:00:00", kRemoteBadStartTime, "Error: Invalid start time format. Please try again.\n"},
        {day + "00:00:00 2025-02-30-00:00:00", kRemoteBadEndTime,
         "Error: Invalid endTime time format. Please try again.\n"},
        {day + "10:00:00 " + day + "10:00:00", kRemoteTimeOrder, "Error : end time less or equal to start time "},
        {day + "10:00:00 " + day + "09:59:59", kRemoteTimeOrder, "Error : end time less or equal to start time "},
        {day + "00:00:00 " + day + "00:00:01 zor_2025-01-5.log", kRemoteBadFileName,
         "Invalid fileName. Please try again.\n"},
        {day + "00:00:00 " + day + "00:00:01 zor_2025-01-055.log", kRemoteBadFileName,
         "Invalid fileName. Please try again.\n"},
        {day + "00:00:00 " + day + "00:00:01 " + good + " 0x" + std::string(39, 'b'), kRemoteBadNodeId,
         "Invalid nodeId format. Please try again.\n"},
        {day + "00:00:00 " + day + "00:00:01 " + good + " " + std::string(41, 'b'), kRemoteBadNodeId,
         "Invalid nodeId format. Please try again.\n"},
        // 18 characters that would put the answer outside the working directory.
        {day + "00:00:00 " + day + "00:00:01 ../../../../tmp/xy " + kNode, kRemoteBadOutputName,
         std::string(kRemoteBadOutputNameText) + "\n"},
    };
    for (const auto& row : rows)
    {
        FakeRemote remote;
        const Outcome run = Drive(SeekLogByTime, row.input, remote);
        EXPECT_EQ(run.code, row.code) << row.input;
        EXPECT_EQ(run.err, row.err) << row.input;
        // No wait may exist after a refusal, since nothing would ever answer it.
        EXPECT_EQ(remote.creates, 0) << row.input;
        EXPECT_TRUE(remote.sentTo.empty()) << row.input;
    }
    EXPECT_TRUE(FilesIn(cwd.Dir()).empty());
}

TEST(RemoteLogByTime, AsksTheNodeAndWritesTheAnswerUnchanged)
{
    TempCwd cwd;
    FakeRemote remote;
    // Not text, not UTF-8, with a NUL: the file holds exactly what came.
    const std::string data = std::string("line one\n\0\xff\xc3", 13) + "last";
    // The length 13 given for the literal is needed because building the string from the bare
    // pointer would stop at the first NUL. It takes in the literal's closing NUL too, so with
    // "last" the answer is 17 bytes.
    remote.AnswerWith<GetLogAck>(data);
    const Outcome run = Drive(SeekLogByTime, "2025-01-05-00:00:00 2025-01-05-23:59:59 zor_2025-01-05.log 0x" + kNode,
                          remote);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, kStartPrompt + kEndPrompt + kNamePrompt + "Please enter the node account:\n");
    EXPECT_EQ(run.err, "");

    // One answer is awaited, with a time-out value of 80.
    EXPECT_EQ(remote.timeout, 80u);
    EXPECT_EQ(remote.count, 1u);
    // The id was typed with "0x", but the node is registered and addressed without it.
    EXPECT_EQ(remote.registered, (std::vector<std::pair<std::string, std::string>>{{"wait-1", kNode}}));
    ASSERT_EQ(remote.sentTo.size(), 1u);
    EXPECT_EQ(remote.sentTo[0], std::make_pair(kNode, std::string("GetLogReq")));
    GetLogReq req;
    ASSERT_TRUE(req.ParseFromString(remote.sentBytes[0]));
    EXPECT_EQ(req.address(), kSelf);
    EXPECT_EQ(req.msg_id(), "wait-1");
    // The request carries the times with a space before the hour, converted from the typed form
    // with three dashes.
    EXPECT_EQ(req.starttime(), "2025-01-05 00:00:00");
    EXPECT_EQ(req.endtime(), "2025-01-05 23:59:59");
    EXPECT_EQ(req.filename(), "zor_2025-01-05.log");
    EXPECT_EQ(req.lines(), 0);

    // The name joins the node, the start time, the end's time of day and the log's name, with the
    // space in the start time turned into "_".
    const std::string name = kNode + "_2025-01-05_00:00:00-23:59:59_zor_2025-01-05.log";
    EXPECT_EQ(FilesIn(cwd.Dir()), std::vector<std::string>{name});
    EXPECT_EQ(ReadFile(name), data);
    // Only the owner may read and write the answer. The mask limits the comparison to the read,
    // write and execute bits.
    EXPECT_EQ(std::filesystem::status(name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(RemoteLogByLines, RequestAndRefusals)
{
    TempCwd cwd;
    {
        FakeRemote remote;
        remote.AnswerWith<GetLogAck>("tail\n");
        const Outcome run = Drive(SeekLogByLines, "-1 zor_2025-01-05.log 0x" + kNode, remote);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, "Please enter the line number:\n" + kNamePrompt + "Enter the node account to be obtained:\n");
        GetLogReq req;
        ASSERT_TRUE(req.ParseFromString(remote.sentBytes.at(0)));
        // A negative line number is accepted, sent as typed and used in the file name.
        EXPECT_EQ(req.lines(), -1);
        EXPECT_EQ(req.filename(), "zor_2025-01-05.log");
        // A request by lines leaves both times empty, just as the one by time leaves the line
        // count at 0.
        EXPECT_EQ(req.starttime(), "");
        EXPECT_EQ(req.endtime(), "");
        EXPECT_EQ(ReadFile(kNode + "_-1_zor_2025-01-05.log"), "tail\n");
    }
    // 2147483648 is one above the largest signed 32-bit value. A bare "0x" leaves an empty id,
    // which is refused like an absent one. The last row uses words exactly as long as the reader's
    // cap, so they arrive whole and it is the combined output name that is refused.
    const struct
    {
        std::string input;
        int code;
    } rows[] = {
        {"", kRemoteBadNumber},
        {"ten zor.log " + kNode, kRemoteBadNumber},
        {"2147483648 zor.log " + kNode, kRemoteBadNumber},
        {"5 zor.log 0x", kRemoteBadNodeId},
        {"5 zor.log", kRemoteBadNodeId},
        {"5 ../zor.log " + kNode, kRemoteBadOutputName},
        {"5 " + std::string(kMaxConsoleWordLength, 'z') + " " + std::string(kMaxConsoleWordLength, 'b'),
         kRemoteBadOutputName},
    };
    for (const auto& row : rows)
    {
        FakeRemote remote;
        EXPECT_EQ(Drive(SeekLogByLines, row.input, remote).code, row.code) << row.input;
        EXPECT_EQ(remote.creates, 0) << row.input;
    }
    // The one file is from the successful run above; the refused rows add none.
    EXPECT_EQ(FilesIn(cwd.Dir()).size(), 1u);
}

TEST(RemoteInfo, EachRequestAndItsFile)
{
    TempCwd cwd;
    const std::string stamp = "2025-01-05_12:34:56";
    // A first answer of 0 asks for the default of 100 blocks, while 1 asks for each value in turn.
    // In "1 300 7 1 5" the prehash flag is 1 and the hash answer 5 counts as true, yet a prehash
    // flag of 2 is refused further down. The block details ask for the count before the height, so
    // "3 12" means num 3 and top 12.
    const struct
    {
        Operation op;
        std::string input;
        std::string prompts;
        std::string type;
        std::string fields;  // of the request, beside address and msg_id
        std::string file;
    } rows[] = {
        {SendRpcBlock, "0 " + kNode, "default please input 0 ,Manual input 1\nEnter the node account to be obtained:\n",
         "GetRpcBlockReq", "num: 100", kNode + "_blockack_" + stamp},
        {SendRpcBlock, "1 300 7 1 5 0x" + kNode,
         "default please input 0 ,Manual input 1\n"
         "if you need,please input blocks' num,atmost 500 at least 100\n"
         "if you need,please input height:\n"
         "if you need,please input prehashflag (0 or 1):\n"
         "if you need compeletely hash,please input hash (0 or 1):\n"
         "Enter the node account to be obtained:\n",
         "GetRpcBlockReq", "num: 300 height: 7 hash: true preHashFlag: true", kNode + "_blockack_" + stamp},
        {SendRpcSySInfo, kNode, "Enter the node account to be obtained:\n", "GetRpcSySInfoReq", "",
         kNode + "_sysinfoack_" + stamp},
        {SendRpcPub, kNode, "Enter the node account to be obtained:\n", "GetRpcPubReq", "", kNode + "_puback_" + stamp},
        {SendRpcBlockInfo, "3 12 " + kNode,
         "input you need block's num:\nplease input start block height:\nEnter the node account to be obtained:\n",
         "GetRpcBlockInfoReq", "top: 12 num: 3", kNode + "_blockInfoack_" + stamp},
    };
    for (const auto& row : rows)
    {
        FakeRemote remote;
        // The encoded form holds field numbers and no type name, so one answer type can serve all
        // rows as long as the layouts agree.
        remote.AnswerWith<GetRpcBlockAck>("answer of " + row.type);  // the five answers share their layout
        const Outcome run = Drive(row.op, row.input, remote);
        ASSERT_EQ(run.code, 0) << row.input << run.err;
        EXPECT_EQ(run.out, row.prompts) << row.input;
        ASSERT_EQ(remote.sentTo.size(), 1u) << row.input;
        EXPECT_EQ(remote.sentTo[0], std::make_pair(kNode, row.type));

        std::unique_ptr<google::protobuf::Message> req;
        if (row.type == "GetRpcBlockReq")
            req = std::make_unique<GetRpcBlockReq>();
        else if (row.type == "GetRpcSySInfoReq")
            req = std::make_unique<GetRpcSySInfoReq>();
        else if (row.type == "GetRpcPubReq")
            req = std::make_unique<GetRpcPubReq>();
        else
            req = std::make_unique<GetRpcBlockInfoReq>();
        ASSERT_TRUE(req->ParseFromString(remote.sentBytes[0]));
        const std::string head = "address: \"" + kSelf + "\" msg_id: \"wait-1\"";
        // Fields with default values are left out of this text, so "num: 100" alone also shows
        // that the height and both flags were not set.
        EXPECT_EQ(req->ShortDebugString(), row.fields.empty() ? head : head + " " + row.fields) << row.input;
        EXPECT_EQ(ReadFile(row.file), "answer of " + row.type) << row.file;
    }
    EXPECT_EQ(FilesIn(cwd.Dir()).size(), 4u);  // the two listings share a name within a second

    // The causes are, in turn, a mode that is no number, a prehash flag above 1, input that ends
    // before the hash answer, and a mode beyond 32 bits.
    const std::string refused[] = {"x " + kNode, "1 300 7 2 5 " + kNode, "1 300 7 1", "2147483648 " + kNode};
    for (const auto& input : refused)
    {
        FakeRemote remote;
        EXPECT_EQ(Drive(SendRpcBlock, input, remote).code, kRemoteBadNumber) << input;
        EXPECT_EQ(remote.creates, 0) << input;
    }
    // One fake serves all three refusals, so the final count of 0 covers them together. The id
    // "a/b" is turned away over the output name, as its slash would make it a path.
    FakeRemote remote;
    EXPECT_EQ(Drive(SendRpcBlockInfo, "3 -", remote).code, kRemoteBadNumber);
    EXPECT_EQ(Drive(SendRpcPub, "0x", remote).code, kRemoteBadNodeId);
    EXPECT_EQ(Drive(SendRpcSySInfo, "a/b", remote).code, kRemoteBadOutputName);
    EXPECT_EQ(remote.creates, 0);
}

TEST(RemoteAnswerFile, ReplacedWholeThroughATemporaryFileAndBounded)
{
    TempCwd cwd;
    const std::string name = kNode + "_2_zor_2025-01-05.log";
    // The old content is much longer than the four new bytes, so any part of it left in place
    // would show in the comparison.
    WriteFile(name, std::string(1000, 'o'));
    FakeRemote remote;
    remote.AnswerWith<GetLogAck>("new\n");
    ASSERT_EQ(Drive(SeekLogByLines, "2 zor_2025-01-05.log " + kNode, remote).code, 0);
    EXPECT_EQ(ReadFile(name), "new\n");
    // Exactly one name remains, so the temporary file does not outlive a successful write.
    EXPECT_EQ(FilesIn(cwd.Dir()), std::vector<std::string>{name});

    // The name cannot be replaced (a folder holds it): reported, nothing left behind.
    std::filesystem::remove(name);
    std::filesystem::create_directory(name);
    // The file inside the folder makes it visible if a failed replacement had removed or emptied
    // the folder.
    WriteFile(name + "/keep", "kept");
    EXPECT_EQ(Drive(SeekLogByLines, "2 zor_2025-01-05.log " + kNode, remote).code, kRemoteWriteFailed);
    EXPECT_EQ(ReadFile(name + "/keep"), "kept");
    EXPECT_EQ(FilesIn(cwd.Dir()), std::vector<std::string>{name});
    std::filesystem::remove_all(name);

    // A log answer longer than any the answering side sends is cut to that length
    // (handed over without touching the disk).
    std::string big(kRemoteLogAnswerMaxBytes + 10, 'x');
    // The marker sits on the last byte that may be kept, with ten more bytes after it. A cut one
    // byte too early or too late would leave an "x" at the end.
    big[kRemoteLogAnswerMaxBytes - 1] = 'e';
    remote.AnswerWith<GetLogAck>(big);
    big.clear();
    size_t handed = 0;
    char last = 0;
    RemoteDiagnosticsServices services = remote.Services();
    // This writer records just the size and the last byte; returning 0 reports success to the
    // operation.
    services.writeFile = [&](const std::string&, const std::string& data) {
        handed = data.size();
        last = data.empty() ? 0 : data.back();
        return 0;
    };
    std::istringstream in("2 zor_2025-01-05.log " + kNode);
    std::ostringstream out;
    ASSERT_EQ(SeekLogByLines(in, out, out, services), 0);
    EXPECT_EQ(handed, kRemoteLogAnswerMaxBytes);
    EXPECT_EQ(last, 'e');
    remote.replies.clear();
}

TEST(RemoteNoAnswer, TimeOutUnregisteredAndBrokenAnswers)
{
    TempCwd cwd;
    const std::string byTime = "2025-01-05-00:00:00 2025-01-05-23:59:59 zor_2025-01-05.log " + kNode;
    {
        FakeRemote remote;
        remote.answered = false;
        const Outcome run = Drive(SeekLogByTime, byTime, remote);
        EXPECT_EQ(run.code, kRemoteNoAnswer);
        // The 19 characters are the length of the expected ending; the prompts come before it in
        // the output.
        EXPECT_EQ(run.out.substr(run.out.size() - 19), "Wait too much time;");
        // The request had already gone out when the wait ended, unlike in the registration failure
        // below.
        EXPECT_EQ(remote.sentTo.size(), 1u);
    }
    {
        // The asked node cannot be registered: nothing is sent.
        FakeRemote remote;
        // Creating the wait still succeeds here, so the failure falls exactly between the wait and
        // the send. The log operation and the info operation word it differently but return the
        // same code.
        remote.addOk = false;
        Outcome run = Drive(SeekLogByTime, byTime, remote);
        EXPECT_EQ(run.code, kRemoteNotRegistered);
        EXPECT_EQ(run.out.substr(run.out.size() - 11), "AddResNode;");
        run = Drive(SendRpcPub, kNode, remote);
        EXPECT_EQ(run.code, kRemoteNotRegistered);
        EXPECT_EQ(run.out, "Enter the node account to be obtained:\nAdd Res Node Fail\n");
        EXPECT_TRUE(remote.sentTo.empty());
    }
    EXPECT_TRUE(FilesIn(cwd.Dir()).empty());
    {
        // An answer that does not parse, or carries nothing, still leaves a file.
        FakeRemote remote;
        remote.replies = {"\xff\xff\xff"};
        EXPECT_EQ(Drive(SendRpcPub, kNode, remote).code, 0);
        remote.AnswerWith<GetRpcPubAck>("");
        // The clock moves by one second so that the second file gets its own name; with the same
        // stamp it would replace the first and the count would be 1.
        remote.now = "2025-01-05 12:34:57";
        EXPECT_EQ(Drive(SendRpcPub, kNode, remote).code, 0);
        EXPECT_EQ(FilesIn(cwd.Dir()).size(), 2u);
    }
}

TEST(RemoteNoAnswer, ThroughTheWaitRegistry)
{
    TempCwd cwd;
    auto& registry = GlobalDataManager::GetGlobalDataManager();
    FakeRemote remote;
    RemoteDiagnosticsServices services = remote.Services();
    // Only creation, registration and waiting go to the real registry; the clock, the pause and
    // the file writing stay as the fake set them.
    services.createWait = [&](uint32_t t, uint32_t c, std::string& id) { return registry.CreateWait(t, c, id); };
    services.addResNode = [&](const std::string& id, const std::string& node) { return registry.AddResNode(id, node); };
    services.waitData = [&](const std::string& id, std::vector<std::string>& out) { return registry.WaitData(id, out); };

    // Another node answers in the asked node's name: refused; the real one answers.
    std::thread answerer;
    // The answers come from another thread because the operation starts waiting only after send
    // returns. The thread copies the node and the message id, since the references passed to send
    // need not live that long.
    services.send = [&](const std::string& node, const google::protobuf::Message& msg) {
        const auto& req = dynamic_cast<const GetRpcSySInfoReq&>(msg);
        answerer = std::thread([&registry, node, id = req.msg_id()] {
            GetRpcSySInfoAck ack;
            ack.set_msg_id(id);
            // This address was never registered for the wait. Were its answer counted, the single
            // expected answer would be used up and "forged" would end in the file.
            ack.set_address(std::string(40, 'c'));
            ack.set_data("forged");
            registry.AddWaitData(id, ack.address(), ack.SerializeAsString());
            ack.set_address(node);
            ack.set_data("host report");
            registry.AddWaitData(id, node, ack.SerializeAsString());
        });
    };
    std::istringstream in(kNode);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(SendRpcSySInfo(in, out, err, services), 0);
    // Joining is required before the thread object goes out of scope, as destroying a joinable
    // thread ends the program.
    answerer.join();
    EXPECT_EQ(ReadFile(kNode + "_sysinfoack_2025-01-05_12:34:56"), "host report");

    // No answer: the wait ends (here at once, as at its time-out) and nothing is written.
    services.send = [&](const std::string&, const google::protobuf::Message& msg) {
        // The wait is ended inside send, before the operation begins to wait, so the test does not
        // sit through the real time-out.
        registry.ExpireWait(dynamic_cast<const GetRpcPubReq&>(msg).msg_id());
    };
    std::istringstream again(kNode);
    std::ostringstream out2;
    EXPECT_EQ(SendRpcPub(again, out2, err, services), kRemoteNoAnswer);
    EXPECT_EQ(out2.str(), "Enter the node account to be obtained:\nWait too much time;");
    EXPECT_EQ(FilesIn(cwd.Dir()).size(), 1u);
}

TEST(RemoteMenus, ChoicesPauseAndLeave)
{
    TempCwd cwd;
    {
        FakeRemote remote;
        remote.AnswerWith<GetRpcSySInfoAck>("x");
        // Two operations run and 0 leaves the menu; the final "2" has to stay unread, which the
        // count of two requests below confirms.
        std::istringstream in("2 " + kNode + " 3 " + kNode + " 0 2");
        std::ostringstream out;
        std::ostringstream err;
        SeekInfo(in, out, err, remote.Services());
        const std::string menu =
            "\n1.Get the Block\n2.Get the SyS Info\n3.Get the Pub info\n4.Get the Blockdetails\n0.Exit\n"
            "please input your choice:";
        const std::string ask = "Enter the node account to be obtained:\n";
        EXPECT_EQ(out.str(), menu + ask + menu + ask + menu);
        // One pause follows each operation and none follows the exit.
        EXPECT_EQ(remote.pauses, 2);
        ASSERT_EQ(remote.sentTo.size(), 2u);
        EXPECT_EQ(remote.sentTo[0].second, "GetRpcSySInfoReq");
        EXPECT_EQ(remote.sentTo[1].second, "GetRpcPubReq");
    }
    // This menu's last choice is 2, so "3" is out of range. An invalid choice ends the menu
    // without asking again: the "1" after it would be a valid choice, yet the menu text appears
    // once only. The end of input is handled the same way.
    const std::string leaving[] = {"3 1", "12 1", "-1 1", "a 1", ""};
    for (const auto& input : leaving)
    {
        FakeRemote remote;
        std::istringstream in(input);
        std::ostringstream out;
        std::ostringstream err;
        SeekLog(in, out, err, remote.Services());
        EXPECT_EQ(out.str(), "\n1.Get the log by time\n2.Get the log by the last few lines\n0.Exit\n"
                             "please input your choice:Input invalid.\n")
            << input;
        EXPECT_EQ(remote.pauses, 0);
    }
}
