/*
 * Runs console dialogues that each build one request, send it to a single peer and save that
 * peer's answer as a file. The operator's words become a request and an AnswerFile; Ask then
 * registers a wait, sends, blocks for the reply and passes its data to WriteAnswer. Prompts come
 * first and the file name is checked before sending, so a refusal costs no network wait. Effects
 * outside the streams and the log go through RemoteDiagnosticsServices, whose Default() binds the
 * real node. The overloads without parameters use the standard streams, and the two menus loop
 * over the same operations.
 */
#include "ca/console_remote_diagnostics.h"

#include <unistd.h>

#include <iostream>
#include <limits>
#include <optional>

#include "ca/console_input.h"
#include "common/global_data.h"
#include "include/logging.h"
#include "net/api.h"
#include "net/peer_node.h"
#include "utils/file_util.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

#include "sync_block.pb.h"

namespace
{
constexpr unsigned kMenuPauseSeconds = 1;
constexpr const char* kChoicePrompt = "please input your choice:";
constexpr const char* kChoiceInvalid = "Input invalid.";

constexpr const char* kStartTimePrompt =
    "Please enter the startTime minutes(UTC format) (eg: from 2025-01-05-00:00:00 to 2025-01-05-23:59:59)";
constexpr const char* kEndTimePrompt =
    "Please enter the endTime minutes(UTC format) (eg: from 2025-01-05-00:00:00 to 2025-01-05-23:59:59)";
constexpr const char* kFileNamePrompt = "Please enter the remote log compeletely name: (eg:zor_2025-01-08.log)";
constexpr const char* kTimeNodePrompt = "Please enter the node account:";
constexpr const char* kLinesNodePrompt = "Enter the node account to be obtained:";
constexpr const char* kLinesPrompt = "Please enter the line number:";

// The date takes 10 characters, the third "-" one and the clock 8, which makes 19.
constexpr size_t kTimeTextLength = 19;
// Positions in a typed time: the date, then the clock after the third "-".
constexpr size_t kDateLength = 10;
// Index 10 holds the third "-", so the clock runs from 11 to 18: in "2025-01-05-08:30:00" that is
// "08:30:00".
constexpr size_t kClockStart = 11;
constexpr size_t kClockLength = 8;

// What a listing asks by default.
constexpr int32_t kDefaultListingNum = 100;

// How one operation names and bounds its answer.
struct AnswerFile
{
    // Owned here because it is put together at run time; the two texts below point at string
    // literals and need no owner.
    std::string name;
    const char* openFailure;
    const char* written;
    // A longer answer is cut to this size, not refused.
    size_t maxBytes;
};

// Shared by both log requests. These texts go to the log only and have no part in naming the
// answer file.
constexpr const char* kLogOpenFailure = "Failed to open remotelog.txt for writing!";
constexpr const char* kLogWritten = "Log has been written to remotelog.txt.";

bool IsDigit(char c)
{
    // A plain range check does not depend on the locale and, unlike std::isdigit, is defined for
    // negative char values.
    return c >= '0' && c <= '9';
}

std::string Word(std::istream& in, std::ostream& out, const char* prompt)
{
    // End of input becomes an empty string, so callers need only one refusal path for both cases.
    return AskConsoleWord(in, out, prompt).value_or(std::string());
}

// A whole 32-bit number; the refusal goes to `err`.
bool AskInt32(std::istream& in, std::ostream& out, std::ostream& err, const char* prompt, int32_t& value)
{
    // The range is checked on the parsed value, before the cast below. Without that, 4294967396
    // (2^32 + 100) would narrow to 100 and pass as a valid number.
    const auto number = ParseConsoleInteger(Word(in, out, prompt));
    if (!number || *number < std::numeric_limits<int32_t>::min() || *number > std::numeric_limits<int32_t>::max())
    {
        err << kRemoteBadNumberText << std::endl;
        return false;
    }
    // Written only on success, so a default the caller put in `value` survives a refusal.
    value = static_cast<int32_t>(*number);
    return true;
}

// The node id after "0x"; empty is refused (nobody would answer, and the wait would
// run its whole time).
bool AskNodeId(std::istream& in, std::ostream& out, std::ostream& err, const char* prompt, std::string& node)
{
    // The prefix goes first, so a bare "0x" also ends up empty and is refused.
    node = StripConsoleHexPrefix(Word(in, out, prompt));
    if (node.empty())
    {
        err << "Invalid nodeId format. Please try again." << std::endl;
        return false;
    }
    return true;
}

// The file is created in the working directory: a plain name of bounded length.
bool SafeFileName(const std::string& name)
{
    // A "/" would make the name a path into another directory. A NUL would end the name early in C
    // file calls, so the file opened would not be the name checked here. "." and ".." are
    // directories.
    return !name.empty() && name.size() <= kRemoteFileNameMax && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool CheckFileName(const AnswerFile& file, std::ostream& err)
{
    if (SafeFileName(file.name))
    {
        return true;
    }
    // Only the length is logged, not the name itself, which holds text as the operator typed it.
    ERRORLOG("remote diagnostics: refused answer file name of {} bytes", file.name.size());
    err << kRemoteBadOutputNameText << std::endl;
    return false;
}

// Takes the answer by value so that it can be shortened in place; Ask moves it in, which spares a
// copy of a large text. Returns 0 or kRemoteWriteFailed, while the writer's own code appears only
// in the log.
int WriteAnswer(const RemoteDiagnosticsServices& services, const AnswerFile& file, std::string data)
{
    if (data.size() > file.maxBytes)
    {
        // Logged before the resize, while data.size() is still the full length. The cut goes by
        // bytes and may fall in the middle of a line.
        ERRORLOG("remote diagnostics: answer of {} bytes cut to {}", data.size(), file.maxBytes);
        data.resize(file.maxBytes);
    }
    const int written = services.writeFile(file.name, data);
    if (written != 0)
    {
        ERRORLOG("{} ({})", file.openFailure, WriteFileAtomicallyError(written));
    }
    ERRORLOG("{}", file.written);
    return written == 0 ? 0 : kRemoteWriteFailed;
}

// The common steps after the prompts: the wait, the request, the answer, the file.
// `failureWord` is printed when the asked node cannot be registered for the wait.
template <typename Ack, typename Req>
int Ask(const RemoteDiagnosticsServices& services, std::ostream& out, const std::string& node, Req req,
        const char* failureWord, const AnswerFile& file)
{
    // Filled by createWait. The same id ties together the wait, the registered node and the
    // request, so the wait has to be created before the request can be completed.
    std::string msgId;
    if (!services.createWait(kRemoteWaitSeconds, kRemoteAnswers, msgId))
    {
        ERRORLOG("Waiting timeout");
    }
    req.set_address(services.selfId());
    req.set_msg_id(msgId);
    // The node is registered before the request leaves, so that a quick answer finds its wait
    // ready. On failure nothing has been sent.
    if (!services.addResNode(msgId, node))
    {
        ERRORLOG("AddResNode fail");
        out << failureWord << std::flush;
        return kRemoteNotRegistered;
    }
    services.send(node, req);
    std::vector<std::string> replies;
    // Blocks until the answer arrives or the wait runs out. Success with an empty list is treated
    // as no answer, because front() below needs at least one element.
    if (!services.waitData(msgId, replies) || replies.empty())
    {
        ERRORLOG("Waiting data timeout");
        out << "Wait too much time;" << std::flush;
        return kRemoteNoAnswer;
    }
    Ack ack;
    // One answer is expected (kRemoteAnswers), so only the first reply is read.
    if (!ack.ParseFromString(replies.front()))
    {
        ERRORLOG("ParseFromString Fail");
    }
    if (ack.data().empty())
    {
        ERRORLOG("blockRaw is empty!");
    }
    // The text is moved out of the message, which is not used again.
    return WriteAnswer(services, file, std::move(*ack.mutable_data()));
}

// The information answers: the file stem and the two log lines, which name the fixed
// file of each kind rather than the file written.
struct InfoKind
{
    // The middle part of the answer file's name, placed between the node id and the time.
    const char* stem;
    const char* openFailure;
    const char* written;
};
constexpr InfoKind kBlockAck{"blockack", "Failed to open blockack.txt for writing!",
                             "Log has been written to blockack.txt."};
constexpr InfoKind kSysInfoAck{"sysinfoack", "Failed to open sysinfoack.txt for writing!",
                               "Log has been written to sysinfoack.txt."};
constexpr InfoKind kPubAck{"puback", "Failed to open puback.txt for writing!", "Log has been written to puback.txt."};
constexpr InfoKind kBlockInfoAck{"blockInfoack", "Failed to open blockInfoack.txt for writing!",
                                 "Log has been written to blockInfoack.txt."};

// Node "ab12", stem "blockack" and time "2025-01-05 10:00:00" give
// "ab12_blockack_2025-01-05_10:00:00". The clock is read when the prompts are done, before the
// request goes out, so the time in the name is that of asking. The result still has to pass
// CheckFileName, since the node id here has no fixed length.
AnswerFile InfoFile(const RemoteDiagnosticsServices& services, const std::string& node, const InfoKind& kind)
{
    return AnswerFile{ReplaceSpacesWithUnderscores(node + "_" + kind.stem + "_" + services.now()), kind.openFailure,
                      kind.written, kRemoteAnswerMaxBytes};
}

// Calls `run` with a choice from 1 to `last`; 0 is handled here and never reaches it. A choice is
// a single character, so `last` must not exceed 9. What an operation returns does not influence
// the loop: a failed one is followed by the pause and the menu again.
template <typename Run>
void Menu(std::istream& in, std::ostream& out, const std::vector<const char*>& items, int last,
          const RemoteDiagnosticsServices& services, const Run& run)
{
    while (true)
    {
        out << std::endl;
        for (const char* item : items)
        {
            out << item << std::endl;
        }
        out << kChoicePrompt << std::flush;
        // One character in 0 ... last: every such word is a choice, so no word is out of
        // range once it matched.
        const std::string word = ReadConsoleWord(in).value_or(std::string());
        // With `last` 2 the words "0", "1" and "2" pass, while "3", "12" and the empty word at end
        // of input leave the menu. Testing the size first keeps word[0] from being read on an
        // empty word.
        if (word.size() != 1 || word[0] < '0' || word[0] > static_cast<char>('0' + last))
        {
            out << kChoiceInvalid << std::endl;
            return;
        }
        const int choice = word[0] - '0';
        if (choice == 0)
        {
            return;
        }
        run(choice);
        services.pause();
    }
}
}  // namespace

// Binds the members to the process-wide singletons. The lambdas capture nothing and fetch the
// singleton on each call, so the returned object can be copied and kept freely.
RemoteDiagnosticsServices RemoteDiagnosticsServices::Default()
{
    RemoteDiagnosticsServices s;
    s.selfId = [] { return MagicSingleton<PeerNode>::GetInstance()->GetSelfId(); };
    s.createWait = [](uint32_t timeout, uint32_t count, std::string& msgId) {
        return GlobalDataManager::GetGlobalDataManager().CreateWait(timeout, count, msgId);
    };
    s.addResNode = [](const std::string& msgId, const std::string& node) {
        return GlobalDataManager::GetGlobalDataManager().AddResNode(msgId, node);
    };
    s.send = [](const std::string& node, const google::protobuf::Message& req) {
        const auto priority = static_cast<net_com::Priority>(kRemoteRequestPriority);
        // The services interface passes a request as the protobuf base class. This generic lambda
        // is instantiated for each concrete request type, so NetSendMessage receives the real type
        // with the same compression, encryption and priority settings.
        const auto send = [&](const auto& typed) {
            NetSendMessage(node, typed, net_com::kCompress_True, net_com::kEncrypt_False, priority);
        };
        // The casts find out which request was passed. The generated message classes do not derive
        // from one another, so at most one branch fits and their order is free. A new kind of
        // request needs its own branch here.
        if (const auto* log = dynamic_cast<const GetLogReq*>(&req))
        {
            send(*log);
        }
        else if (const auto* block = dynamic_cast<const GetRpcBlockReq*>(&req))
        {
            send(*block);
        }
        else if (const auto* sys = dynamic_cast<const GetRpcSySInfoReq*>(&req))
        {
            send(*sys);
        }
        else if (const auto* pub = dynamic_cast<const GetRpcPubReq*>(&req))
        {
            send(*pub);
        }
        else if (const auto* info = dynamic_cast<const GetRpcBlockInfoReq*>(&req))
        {
            send(*info);
        }
        else
        {
            // Nothing is sent in this case, and since `send` returns nothing, Ask cannot notice
            // and goes on to wait for an answer.
            ERRORLOG("remote diagnostics: no road for {}", req.GetTypeName());
        }
    };
    s.waitData = [](const std::string& msgId, std::vector<std::string>& replies) {
        return GlobalDataManager::GetGlobalDataManager().WaitData(msgId, replies);
    };
    s.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetCurrentTimeString(); };
    s.pause = [] { sleep(kMenuPauseSeconds); };
    s.writeFile = [](const std::string& name, const std::string& data) {
        // The explicit size writes the data in full even when it contains NUL bytes.
        return WriteFileAtomically(name, data.data(), data.size(), kRemoteAnswerFileMode);
    };
    return s;
}

// Checks the shape only: "2025-13-45-99:99:99" passes. SeekLogByTime therefore converts the text
// to a time stamp as well, which is where the calendar is tested.
bool IsValidTimeFormat(const std::string& text)
{
    // "\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}"
    static constexpr const char* kShape = "dddd-dd-dd-dd:dd:dd";
    // The exact length comes first, so the loop below can index the text and the shape without
    // going past either.
    if (text.size() != kTimeTextLength)
    {
        return false;
    }
    for (size_t i = 0; i < kTimeTextLength; ++i)
    {
        // A "d" in the shape stands for one digit; the other characters stand for themselves.
        if (kShape[i] == 'd' ? !IsDigit(text[i]) : text[i] != kShape[i])
        {
            return false;
        }
    }
    return true;
}

// Turns the typed "2025-01-05-08:30:00" into "2025-01-05 08:30:00", the form used for the time
// stamp conversion and in the log request.
std::string ReplaceThirdDashWithSpace(const std::string& text)
{
    std::string copy = text;
    int dashes = 0;
    for (char& c : copy)
    {
        // The short circuit counts dashes only, so the first two, inside the date, stay as they
        // are.
        if (c == '-' && ++dashes == 3)
        {
            c = ' ';
            break;
        }
    }
    return copy;
}

std::string ReplaceSpacesWithUnderscores(const std::string& text)
{
    std::string copy = text;
    for (char& c : copy)
    {
        if (c == ' ')
        {
            c = '_';
        }
    }
    return copy;
}

// The steps run in the order of the prompts and the first refusal ends the operation with its own
// code; nothing is asked again. No request is sent until the times, their order, the remote file
// name, the node id and the answer file name have passed.
int SeekLogByTime(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services)
{
    // A typed time must also be a real one (no 13th month): its key is compared next.
    const auto askTime = [&](const char* prompt, const char* refusal, std::string& typed, int64_t& key) {
        typed = Word(in, out, prompt);
        // The shape is tested first, so the conversion only sees text of the right form. The typed
        // text is kept beside the key, because the request and the file name need the text and
        // only the comparison needs the key.
        if (!IsValidTimeFormat(typed) || TimePointToTimeStamp(ReplaceThirdDashWithSpace(typed), key) != 0)
        {
            err << refusal << std::endl;
            return false;
        }
        return true;
    };
    std::string start;
    std::string end;
    int64_t startKey = 0;
    int64_t endKey = 0;
    if (!askTime(kStartTimePrompt, "Error: Invalid start time format. Please try again.", start, startKey))
    {
        return kRemoteBadStartTime;
    }
    if (!askTime(kEndTimePrompt, "Error: Invalid endTime time format. Please try again.", end, endKey))
    {
        return kRemoteBadEndTime;
    }
    // Equal times are refused too: the range must have some length. The test comes before the
    // remaining prompts, so a reversed range is reported at once.
    if (!(startKey < endKey))
    {
        err << "Error : end time less or equal to start time " << std::flush;
        return kRemoteTimeOrder;
    }
    const std::string fileName = Word(in, out, kFileNamePrompt);
    // Only the length is compared here. Characters that would harm the local name, such as "/",
    // are caught by CheckFileName on the composed name.
    if (fileName.size() != kRemoteLogFileNameLength)
    {
        err << "Invalid fileName. Please try again." << std::endl;
        return kRemoteBadFileName;
    }
    const std::string node = StripConsoleHexPrefix(Word(in, out, kTimeNodePrompt));
    // Measured after "0x" is stripped, so a 42-character entry with the prefix and a 40-character
    // one without it both fit.
    if (node.size() != kRemoteNodeIdLength)
    {
        err << "Invalid nodeId format. Please try again." << std::endl;
        return kRemoteBadNodeId;
    }
    // For 08:00:00 to 09:30:00 on 2025-01-05 the name is
    // "<node>_2025-01-05_08:00:00-09:30:00_zor_2025-01-05.log". With a 40-character node and an
    // 18-character file name that makes 88 bytes, well below kRemoteFileNameMax.
    const AnswerFile file{node + "_" + start.substr(0, kDateLength) + "_" + start.substr(kClockStart, kClockLength) +
                              "-" + end.substr(kClockStart, kClockLength) + "_" + fileName,
                          kLogOpenFailure, kLogWritten, kRemoteLogAnswerMaxBytes};
    if (!CheckFileName(file, err))
    {
        return kRemoteBadOutputName;
    }
    GetLogReq req;
    req.set_starttime(ReplaceThirdDashWithSpace(start));
    req.set_endtime(ReplaceThirdDashWithSpace(end));
    req.set_filename(fileName);
    // A request by time carries no line count; SeekLogByLines does the opposite and leaves both
    // times unset.
    req.set_lines(0);
    return Ask<GetLogAck>(services, out, node, std::move(req), "AddResNode;", file);
}

// Asks for the count first, then the file name, then the node. Unlike the search by time, it does
// not demand a fixed length for the file name or the node id, so CheckFileName is what bounds the
// composed name.
int SeekLogByLines(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services)
{
    int32_t lines = 0;
    if (!AskInt32(in, out, err, kLinesPrompt, lines))
    {
        return kRemoteBadNumber;
    }
    const std::string fileName = Word(in, out, kFileNamePrompt);
    std::string node;
    if (!AskNodeId(in, out, err, kLinesNodePrompt, node))
    {
        return kRemoteBadNodeId;
    }
    const AnswerFile file{node + "_" + std::to_string(lines) + "_" + fileName, kLogOpenFailure, kLogWritten,
                          kRemoteLogAnswerMaxBytes};
    if (!CheckFileName(file, err))
    {
        return kRemoteBadOutputName;
    }
    GetLogReq req;
    req.set_filename(fileName);
    req.set_lines(lines);
    return Ask<GetLogAck>(services, out, node, std::move(req), "Add Res Node Fail\n", file);
}

int SendRpcBlock(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services)
{
    int32_t manual = 0;
    if (!AskInt32(in, out, err, "default please input 0 ,Manual input 1", manual))
    {
        return kRemoteBadNumber;
    }
    // These are the values sent when the operator chooses 0; the manual branch overwrites them one
    // by one.
    int32_t num = kDefaultListingNum;
    int32_t height = 0;
    bool preHashFlag = false;
    bool hash = false;
    if (manual != 0)
    {
        int32_t hashChoice = 0;
        // The || stops at the first refusal, so the height is not asked after a bad number.
        // AskInt32 has already printed the reason.
        if (!AskInt32(in, out, err, "if you need,please input blocks' num,atmost 500 at least 100", num) ||
            !AskInt32(in, out, err, "if you need,please input height:", height))
        {
            return kRemoteBadNumber;
        }
        // This answer goes through the flag parser, and a word it does not accept ends the
        // operation. The hash question below takes a whole number instead.
        const auto flag = ParseConsoleFlag(Word(in, out, "if you need,please input prehashflag (0 or 1):"));
        if (!flag)
        {
            err << kRemoteBadNumberText << std::endl;
            return kRemoteBadNumber;
        }
        preHashFlag = *flag;
        if (!AskInt32(in, out, err, "if you need compeletely hash,please input hash (0 or 1):", hashChoice))
        {
            return kRemoteBadNumber;
        }
        // Any number other than 0 selects hashes, so 2 counts the same as 1.
        hash = hashChoice != 0;
    }
    std::string node;
    if (!AskNodeId(in, out, err, kRemoteNodePrompt, node))
    {
        return kRemoteBadNodeId;
    }
    const AnswerFile file = InfoFile(services, node, kBlockAck);
    if (!CheckFileName(file, err))
    {
        return kRemoteBadOutputName;
    }
    GetRpcBlockReq req;
    req.set_num(num);
    req.set_height(height);
    req.set_hash(hash);
    req.set_prehashflag(preHashFlag);
    return Ask<GetRpcBlockAck>(services, out, node, std::move(req), "Add Res Node Fail\n", file);
}

namespace
{
// Serves the requests that need nothing but a node: Req() stays empty here, and Ask fills in the
// address and message id. Both types must be named by the caller, with the request first, whereas
// Ask takes the answer type first and deduces the request.
template <typename Req, typename Ack>
int AskReport(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services,
              const InfoKind& kind)
{
    std::string node;
    if (!AskNodeId(in, out, err, kRemoteNodePrompt, node))
    {
        return kRemoteBadNodeId;
    }
    const AnswerFile file = InfoFile(services, node, kind);
    if (!CheckFileName(file, err))
    {
        return kRemoteBadOutputName;
    }
    return Ask<Ack>(services, out, node, Req(), "Add Res Node Fail\n", file);
}
}  // namespace

int SendRpcSySInfo(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services)
{
    return AskReport<GetRpcSySInfoReq, GetRpcSySInfoAck>(in, out, err, services, kSysInfoAck);
}

int SendRpcPub(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services)
{
    return AskReport<GetRpcPubReq, GetRpcPubAck>(in, out, err, services, kPubAck);
}

// Both numbers are asked before the node, and any 32-bit value is passed on as typed, negative
// ones included.
int SendRpcBlockInfo(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services)
{
    int32_t num = 0;
    int32_t top = 0;
    if (!AskInt32(in, out, err, "input you need block's num:", num) ||
        !AskInt32(in, out, err, "please input start block height:", top))
    {
        return kRemoteBadNumber;
    }
    std::string node;
    if (!AskNodeId(in, out, err, kRemoteNodePrompt, node))
    {
        return kRemoteBadNodeId;
    }
    const AnswerFile file = InfoFile(services, node, kBlockInfoAck);
    if (!CheckFileName(file, err))
    {
        return kRemoteBadOutputName;
    }
    GetRpcBlockInfoReq req;
    req.set_num(num);
    req.set_top(top);
    return Ask<GetRpcBlockInfoAck>(services, out, node, std::move(req), "Add Res Node Fail\n", file);
}

void SeekLog(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services)
{
    Menu(in, out, {"1.Get the log by time", "2.Get the log by the last few lines", "0.Exit"}, 2, services,
         [&](int choice) {
             // Menu hands over only 1 or 2 here, so the else branch means 2. The result codes are
             // dropped, as the operations print their own refusals.
             if (choice == 1)
             {
                 SeekLogByTime(in, out, err, services);
             }
             else
             {
                 SeekLogByLines(in, out, err, services);
             }
         });
}

void SeekInfo(std::istream& in, std::ostream& out, std::ostream& err, const RemoteDiagnosticsServices& services)
{
    Menu(in, out,
         {"1.Get the Block", "2.Get the SyS Info", "3.Get the Pub info", "4.Get the Blockdetails", "0.Exit"}, 4,
         services, [&](int choice) {
             switch (choice)
             {
                 case 1:
                     SendRpcBlock(in, out, err, services);
                     break;
                 case 2:
                     SendRpcSySInfo(in, out, err, services);
                     break;
                 case 3:
                     SendRpcPub(in, out, err, services);
                     break;
                 // Stands for 4, the one choice left: Menu was given 4 as the last choice and
                 // keeps 0 for itself.
                 default:
                     SendRpcBlockInfo(in, out, err, services);
                     break;
             }
         });
}

// The temporary services object lives until the end of the full call expression, so the references
// passed down to Ask stay valid throughout. The same holds for the other overloads without
// parameters below.
void SeekLogByTime()
{
    SeekLogByTime(std::cin, std::cout, std::cerr, RemoteDiagnosticsServices::Default());
}

void SeekLogByLines()
{
    SeekLogByLines(std::cin, std::cout, std::cerr, RemoteDiagnosticsServices::Default());
}

void SendRpcBlock()
{
    SendRpcBlock(std::cin, std::cout, std::cerr, RemoteDiagnosticsServices::Default());
}

void SendRpcSySInfo()
{
    SendRpcSySInfo(std::cin, std::cout, std::cerr, RemoteDiagnosticsServices::Default());
}

void SendRpcPub()
{
    SendRpcPub(std::cin, std::cout, std::cerr, RemoteDiagnosticsServices::Default());
}

void SendRpcBlockInfo()
{
    SendRpcBlockInfo(std::cin, std::cout, std::cerr, RemoteDiagnosticsServices::Default());
}

// One services object serves the whole menu session, not one per operation.
void SeekLog()
{
    SeekLog(std::cin, std::cout, std::cerr, RemoteDiagnosticsServices::Default());
}

void SeekInfo()
{
    SeekInfo(std::cin, std::cout, std::cerr, RemoteDiagnosticsServices::Default());
}
