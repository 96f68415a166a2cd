/*
 * Runs six console operations that turn typed answers into a transaction and pass it on. An
 * operation asks its questions, finds a build height, calls its builder from ConsoleTxServices and
 * ends in HandOver, which wraps the transaction in a message and picks the route. A Draft on the
 * stack carries the answers, the height and the builder's results between these steps, so two runs
 * share nothing through it. The first step that fails ends the operation with its own kConsole
 * code, before anything is sent. Streams and services come in as arguments; the overloads without
 * parameters bind them to the real console and node.
 */
#include "ca/console_tx.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include "ca/algorithm_reward.h"
#include "ca/ca.h"
#include "ca/console_input.h"
#include "ca/tx_constants.h"
#include "ca/tx_intake.h"
#include "ca/tx_qualification.h"
#include "ca/tx_verify_node.h"
#include "common/global.h"
#include "db/db_api.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/address_util.h"
#include "utils/base64.h"
#include "utils/magic_singleton.h"
#include "utils/time_util.h"

namespace
{
using AgentType = TxHelper::vrfAgentType;
constexpr int kRateDecimals = 8;
constexpr int kPercentBase = 100;
// Bounds on the rate as a fraction, both inclusive: 0.01 is 1 percent and 0.5 is 50 percent,
// matching the range named in the stake prompt.
constexpr double kMinCommissionRate = 0.01;
constexpr double kMaxCommissionRate = 0.5;

// What every operation carries from its questions to the hand-over.
struct Draft
{
    bool isFindUtxo = false;
    std::string description;
    // The height that was found, not the one built for. Builders receive height + 1 while the
    // message in HandOver carries height itself: with 100 found, the builder gets 101 and the
    // message says 100.
    uint64_t height = 0;
    CTransaction tx;
    // Filled by the builder and copied into the message only when `type` comes back as Vrf.
    Vrf vrf;
    // Written by the builder. HandOver reads it together with the transaction's identity to choose
    // the route, so it must reach HandOver unchanged.
    AgentType type = AgentType::Default;
    // Output of every builder except the transfer's, which has no such parameter.
    std::vector<TxHelper::Utxo> utxos;
};

// F3.
int FindHeight(std::ostream& out, const ConsoleTxServices& services, Draft& draft)
{
    draft.height = 0;
    const int ret = services.discoverHeight(draft.height);
    if (ret != 0)
    {
        ERRORLOG("discoverTransactionHeight error {}", ret);
        out << "Transaction not sent: no height to build on was found (code " << ret << ")" << std::endl;
        return kConsoleNoHeight;
    }
    return 0;
}

// The builder's own code goes to the console only. The caller gets kConsoleNotBuilt whatever the
// cause, so the return value names the failed step and the printed line names the reason.
int BuilderFailed(std::ostream& out, int ret)
{
    out << "Transaction not sent: it could not be built (code " << ret << ")" << std::endl;
    return kConsoleNotBuilt;
}

// F5 to F10. `shift` is applied to a failed hand-over's code; `bonusRoute` hands every
// transaction that is not VRF-sent to another node to the intake here.
int HandOver(std::ostream& out, const ConsoleTxServices& services, Draft& draft, bool shift, bool bonusRoute)
{
    auto request = std::make_shared<TxMsgReq>();
    request->set_version(kNodeVersion);
    TxMsgInfo* info = request->mutable_txmsginfo();
    info->set_type(0);
    // The transaction is serialised here, so the message holds it exactly as the builder left it.
    // A later change to draft.tx does not reach the message.
    info->set_tx(draft.tx.SerializeAsString());
    info->set_nodeheight(draft.height);

    uint64_t utxoHeight = 0;
    // This has to succeed before any route is tried: the message must state the height of the
    // inputs, and on failure the operation ends with nothing sent.
    const int heightRet = services.txUtxoHeight(draft.tx, utxoHeight);
    if (heightRet != 0)
    {
        ERRORLOG("GetTxUtxoHeight fail!!! ret = {}", heightRet);
        out << "Transaction not sent: the height of its inputs was not found (code " << heightRet << ")"
            << std::endl;
        return kConsoleNoInputHeight;
    }
    info->set_txutxoheight(utxoHeight);
    if (draft.type == AgentType::Vrf)
    {
        *request->mutable_vrfinfo() = draft.vrf;
    }

    const std::string self = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    int ret = 0;
    // Three routes. A Vrf transaction whose identity is another node goes to that identity. One
    // whose identity is this node's default address is handled here, Vrf or not. The rest, not Vrf
    // and issued by another node, is sent to that node by address, unless bonusRoute keeps it
    // here.
    if (draft.type == AgentType::Vrf && draft.tx.identity() != self)
    {
        ret = services.sendToIdentity(request, draft.tx);
    }
    else if (bonusRoute || draft.tx.identity() == self)
    {
        // handleHere takes draft.tx by non-const reference, so the hash printed below is read
        // after the intake has had the chance to fill or change it.
        ret = services.handleHere(request, draft.tx);
    }
    else
    {
        ret = services.sendTo(request, draft.tx, draft.tx.identity());
    }
    // Only a failure is shifted, so that a plain 0 still means success. With the shift a code of
    // -3 is logged and printed as -103; the function returns kConsoleNotHandedOver either way.
    if (ret != 0 && shift)
    {
        ret += kHandOverShift;
    }
    DEBUGLOG("Transaction result,ret:{}  txHash:{}", ret, draft.tx.hash());
    if (ret != 0)
    {
        out << "Transaction not handed over (code " << ret << "), hash: " << draft.tx.hash() << std::endl;
        return kConsoleNotHandedOver;
    }
    out << "Transaction handed over, hash: " << draft.tx.hash() << std::endl;
    return 0;
}

// The amount at `prompt`; the refusal is printed with `message`.
int AskAmount(std::istream& in, std::ostream& out, const std::string& prompt, const std::string& message,
              int64_t& amount)
{
    const auto word = AskConsoleWord(in, out, prompt);
    if (!word)
    {
        // An ended input is kept apart from a bad amount: it prints nothing and has its own code,
        // so a closed console is not reported as a typing error.
        return kConsoleInputEnded;
    }
    const auto units = ParseConsoleAmount(*word);
    if (!units)
    {
        out << message << std::endl;
        return kConsoleBadAmount;
    }
    // Written only once the word has parsed. On both failures the caller's variable keeps its
    // earlier value.
    amount = *units;
    return 0;
}

std::vector<std::string> NewestFirst(std::vector<std::string> hashes)
{
    // The list is taken by value, so reversing it leaves the caller's vector alone. The order
    // rests on the store returning older hashes first; nothing here compares times.
    std::reverse(hashes.begin(), hashes.end());
    return hashes;
}

// The staked value of a stored stake transaction; 0 when unreadable.
int64_t StakedValue(DBReader& reader, const std::string& hash)
{
    std::string raw;
    CTransaction tx;
    // A missing record and one that does not parse give the same 0. The value is only displayed,
    // so one bad entry does not cut the listing short.
    if (reader.GetTransactionByHash(hash, raw) != DB_SUCCESS || !tx.ParseFromString(raw))
    {
        return 0;
    }
    for (const auto& vout : tx.utxo().vout())
    {
        // The stake is the output paid to the virtual stake address; the other outputs are passed
        // over. The first match is returned, and a transaction without one falls through to 0.
        if (vout.addr() == global::ca::kVirtualStakeAddr)
        {
            return vout.value();
        }
    }
    return 0;
}
}  // namespace

int AskFindUtxoAndDescription(std::istream& in, std::ostream& out, bool& isFindUtxo, std::string& description)
{
    const auto word = AskConsoleWord(in, out, "Whether to look for network-wide utxo status (1 means yes, 0 means no)");
    if (!word)
    {
        return kConsoleInputEnded;
    }
    const auto flag = ParseConsoleFlag(*word);
    if (!flag)
    {
        out << "Error in parameter input" << std::endl;
        return kConsoleBadFlag;
    }
    // Set before the description is read, so it may already be changed when this function later
    // refuses the description. Callers use both outputs only after a result of 0.
    isFindUtxo = *flag;
    out << "Enter a description of the transaction, no more than 1 kb" << std::endl;
    bool tooLong = false;
    const auto line = ReadConsoleLine(in, tooLong);
    if (!line)
    {
        return kConsoleInputEnded;
    }
    // An overlong line leaves the description empty, and an empty text would pass the size test
    // below. That is why `tooLong` is tested there as well. The limit applies to the encoded text:
    // 768 typed bytes become 1024 characters and pass, 769 become 1028 and are refused.
    description = tooLong ? "" : Base64Encode(*line);
    if (tooLong || description.size() > kMaxEncodedDescription)
    {
        out << "The information entered exceeds the specified length" << std::endl;
        return kConsoleLongDescription;
    }
    return 0;
}

int AskConsoleAddress(std::istream& in, std::ostream& out, const std::string& prompt, bool logRefusal,
                      std::string& address)
{
    const auto word = AskConsoleWord(in, out, prompt);
    if (!word)
    {
        return kConsoleInputEnded;
    }
    // The output is assigned before it is judged, so after kConsoleBadAddress it holds the refused
    // text. Use it only when the result is 0.
    address = StripConsoleHexPrefix(*word);
    // The length is tested first, and the short circuit keeps an overlong word from reaching
    // isValidAddress. The prefix is already gone, so its two characters do not count towards the
    // limit.
    if (address.size() > kMaxConsoleWordLength || !isValidAddress(address))
    {
        if (logRefusal)
        {
            ERRORLOG("Input addr error!");
        }
        out << "Input addr error!" << std::endl;
        return kConsoleBadAddress;
    }
    return 0;
}

ConsoleTxServices ConsoleTxServices::Default()
{
    ConsoleTxServices services;
    services.discoverHeight = [](uint64_t& height) { return discoverTransactionHeight(height); };
    services.createTx = TxHelper::CreateTxTransaction;
    services.createStake = TxHelper::CreateStakeTransaction;
    services.createUnstake = TxHelper::CreatUnstakeTransaction;
    services.createInvest = TxHelper::CreateInvestTransaction;
    services.createDisinvest = TxHelper::CreateDisinvestTransaction;
    services.createBonus = TxHelper::CreateBonusTransaction;
    services.txUtxoHeight = TxHelper::GetTxUtxoHeight;
    services.handleHere = [](const std::shared_ptr<TxMsgReq>& msg, CTransaction& tx) { return DoHandleTx(msg, tx); };
    // The two sending lambdas differ in the address argument: this one leaves the destination to
    // DropshippingTx, while sendTo names the node.
    services.sendToIdentity = [](const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx) {
        return DropshippingTx(msg, tx);
    };
    services.sendTo = [](const std::shared_ptr<TxMsgReq>& msg, const CTransaction& tx, const std::string& addr) {
        return DropshippingTx(msg, tx, addr);
    };
    services.rewardQualification = [](const std::string& addr, uint64_t now) {
        std::map<std::string, uint64_t> bonuses;
        // The bonus map is filled by the call and then dropped; only the result code matters here.
        const int value = ca_algorithm::CalcBonusValue(now, addr, bonuses, false);
        const int node = CheckVerifyNodeQualification(addr);
        // Both checks have already run at this point, and the bonus code wins when both fail: -2
        // and -5 give -2, while 0 and -5 give -5. The result is 0 only when both are 0.
        return value != 0 ? value : node;
    };
    services.rewardNotClaimed = [](const std::string& addr, uint64_t now) {
        return CheckBonusQualification(addr, now, true);
    };
    services.now = [] { return MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp(); };
    return services;
}

void PrintConsoleAccounts(std::ostream& out)
{
    auto manager = MagicSingleton<AccountManager>::GetInstance();
    std::vector<std::string> addresses;
    manager->GetAccountList(addresses);
    const std::string def = manager->GetDefaultAddr();
    for (const auto& addr : addresses)
    {
        // Addresses are kept without the prefix and shown with it. StripConsoleHexPrefix undoes
        // this on input, so a line copied from this list can be pasted at an address prompt.
        out << "0x" << addr << (addr == def ? " [default]" : "") << std::endl;
    }
}

int HandleTransaction(std::istream& in, std::ostream& out, const ConsoleTxServices& services)
{
    out << std::endl << std::endl;
    const auto from = AskConsoleWord(in, out, "input FromAddr :");
    if (!from)
    {
        return kConsoleInputEnded;
    }
    const auto to = AskConsoleWord(in, out, "input toAddress :");
    if (!to)
    {
        return kConsoleInputEnded;
    }
    int64_t amount = 0;
    if (const int ret = AskAmount(in, out, "input amount :", "input amount error ! ", amount); ret != 0)
    {
        return ret;
    }
    Draft draft;
    if (const int ret = AskFindUtxoAndDescription(in, out, draft.isFindUtxo, draft.description); ret != 0)
    {
        return ret;
    }
    // The builder accepts several senders and several recipients with an amount each; this
    // operation always passes one of both. The prefix is stripped here because builders take bare
    // addresses.
    const std::vector<std::string> senders = {StripConsoleHexPrefix(*from)};
    const std::map<std::string, int64_t> recipients = {{StripConsoleHexPrefix(*to), amount}};
    // The height is looked up after the last question, so the time spent typing does not age it.
    if (const int ret = FindHeight(out, services, draft); ret != 0)
    {
        return ret;
    }
    DEBUGLOG("HandleTransaction create tx top: {}", draft.height);
    const int built = services.createTx(senders, recipients, draft.description, draft.height + 1, draft.tx,
                                        draft.type, draft.vrf, draft.isFindUtxo);
    if (built != 0)
    {
        ERRORLOG("CreateTxTransaction error!! ret:{}", built);
        return BuilderFailed(out, built);
    }
    // The transfer is the one operation that shows a failed hand-over's code unshifted.
    return HandOver(out, services, draft, false, false);
}

int HandleStake(std::istream& in, std::ostream& out, const ConsoleTxServices& services)
{
    out << std::endl << std::endl;
    // No address is asked for: the stake comes from the default account, which is printed so the
    // user can see which one it is.
    Account account;
    MagicSingleton<AccountManager>::GetInstance()->GetDefaultAccount(account);
    const std::string address = account.GetAddr();
    out << "stake addr: " << "0x" << address << std::endl;
    int64_t amount = 0;
    if (const int ret =
            AskAmount(in, out, "Please enter the amount to stake:", "input stake amount error ", amount);
        ret != 0)
    {
        return ret;
    }
    const auto word = AskConsoleWord(in, out, "Please input the bonus pumping percentage to stake (1 - 50):");
    if (!word)
    {
        return kConsoleInputEnded;
    }
    const auto percent = ParseCommissionPercent(*word);
    // The fraction is narrowed to double before the comparison. For 1 percent this yields the same
    // double as the literal 0.01, so the lower end is accepted; where long double is wider, an
    // unnarrowed 1/100 would fall just below that literal and be refused. 50 gives 0.5 and passes,
    // 51 gives 0.51 and fails.
    const double rate =
        percent ? static_cast<double>(static_cast<long double>(*percent) / kPercentBase) : 0.0;
    if (!percent || rate < kMinCommissionRate || rate > kMaxCommissionRate)
    {
        out << "input the bonus pumping percentage error" << std::endl;
        return kConsoleBadPercent;
    }
    // Echoes the fraction and not the percentage: 5 is shown as 0.05000000. The fixed notation and
    // the precision stay set on `out` afterwards.
    out << std::fixed << std::setprecision(kRateDecimals) << rate << std::endl;
    Draft draft;
    if (const int ret = AskFindUtxoAndDescription(in, out, draft.isFindUtxo, draft.description); ret != 0)
    {
        return ret;
    }
    if (const int ret = FindHeight(out, services, draft); ret != 0)
    {
        return ret;
    }
    // The builder receives the rate as a fraction, so 5 percent travels as 0.05.
    const int built = services.createStake(address, static_cast<uint64_t>(amount), draft.description,
                                           draft.height + 1, TxHelper::kPledgeTypeNet, draft.tx, draft.utxos,
                                           draft.type, draft.vrf, rate, draft.isFindUtxo);
    if (built != 0)
    {
        return BuilderFailed(out, built);
    }
    return HandOver(out, services, draft, true, false);
}

int HandleUnstake(std::istream& in, std::ostream& out, const ConsoleTxServices& services)
{
    out << std::endl << std::endl;
    const auto word = AskConsoleWord(in, out, "Please enter unstake addr:");
    if (!word)
    {
        return kConsoleInputEnded;
    }
    const std::string address = StripConsoleHexPrefix(*word);
    DBReader reader;
    std::vector<std::string> utxos;
    // The lookup's result is not examined; when `utxos` stays empty, only the heading is printed
    // and the questions go on.
    reader.GetStakeAddressUtxo(address, utxos);
    out << "-- Current pledge amount: -- " << std::endl;
    for (const auto& hash : NewestFirst(utxos))
    {
        out << "utxo: " << hash << " value: " << StakedValue(reader, hash) << std::endl;
    }
    out << std::endl;
    // The listing is there to copy from. The typed hash is not compared with it and goes to the
    // builder as entered.
    const auto utxo = AskConsoleWord(in, out, "utxo:", false);
    if (!utxo)
    {
        return kConsoleInputEnded;
    }
    Draft draft;
    if (const int ret = AskFindUtxoAndDescription(in, out, draft.isFindUtxo, draft.description); ret != 0)
    {
        return ret;
    }
    if (const int ret = FindHeight(out, services, draft); ret != 0)
    {
        return ret;
    }
    const int built = services.createUnstake(address, *utxo, draft.description, draft.height + 1, draft.tx,
                                             draft.utxos, draft.type, draft.vrf, draft.isFindUtxo);
    if (built != 0)
    {
        ERRORLOG("CreatUnstakeTransaction fail!!! ret = {}", built);
        return BuilderFailed(out, built);
    }
    return HandOver(out, services, draft, true, false);
}

int HandleInvest(std::istream& in, std::ostream& out, const ConsoleTxServices& services)
{
    out << std::endl << std::endl << "AddrList:" << std::endl;
    PrintConsoleAccounts(out);
    std::string investor;
    if (const int ret = AskConsoleAddress(in, out, "Please enter your addr:", true, investor); ret != 0)
    {
        return ret;
    }
    std::string node;
    if (const int ret = AskConsoleAddress(in, out, "Please enter the addr you want to delegate to:", true, node);
        ret != 0)
    {
        return ret;
    }
    // Asked here and not through AskAmount because this refusal is also written to the log, which
    // AskAmount does not do.
    const auto word = AskConsoleWord(in, out, "Please enter the amount to delegate:");
    if (!word)
    {
        return kConsoleInputEnded;
    }
    const auto amount = ParseConsoleAmount(*word);
    if (!amount)
    {
        ERRORLOG("Input invest fee error!");
        out << "Input delegate fee error!" << std::endl;
        return kConsoleBadAmount;
    }
    Draft draft;
    if (const int ret = AskFindUtxoAndDescription(in, out, draft.isFindUtxo, draft.description); ret != 0)
    {
        return ret;
    }
    if (const int ret = FindHeight(out, services, draft); ret != 0)
    {
        return ret;
    }
    const int built = services.createInvest(investor, node, static_cast<uint64_t>(*amount), draft.description,
                                            draft.height + 1, TxHelper::kInvestTypeNormal, draft.tx, draft.utxos,
                                            draft.type, draft.vrf, draft.isFindUtxo);
    if (built != 0)
    {
        ERRORLOG("Failed to create investment transaction! The error code is:{}", built);
        return BuilderFailed(out, built);
    }
    return HandOver(out, services, draft, true, false);
}

int HandleDisinvest(std::istream& in, std::ostream& out, const ConsoleTxServices& services)
{
    out << std::endl << std::endl << "AddrList : " << std::endl;
    PrintConsoleAccounts(out);
    std::string investor;
    if (const int ret = AskConsoleAddress(in, out, "Please enter your addr:", false, investor); ret != 0)
    {
        return ret;
    }
    std::string node;
    if (const int ret =
            AskConsoleAddress(in, out, "Please enter the addr you want to withdraw from:", false, node);
        ret != 0)
    {
        return ret;
    }
    DBReader reader;
    std::vector<std::string> utxos;
    // The node comes first and the investor second, the reverse of createDisinvest below. Both are
    // strings, so swapping them would still compile and would look up the wrong pair.
    reader.GetBonusAddrInvestUtxosByBonusAddr(node, investor, utxos);
    out << "-- Current delegate amount: -- " << std::endl;
    for (const auto& hash : NewestFirst(utxos))
    {
        out << "utxo: " << hash << std::endl;
    }
    out << std::endl;
    const auto utxo = AskConsoleWord(in, out, "Please enter the utxo you want to withdraw:", false);
    if (!utxo)
    {
        return kConsoleInputEnded;
    }
    Draft draft;
    if (const int ret = AskFindUtxoAndDescription(in, out, draft.isFindUtxo, draft.description); ret != 0)
    {
        return ret;
    }
    if (const int ret = FindHeight(out, services, draft); ret != 0)
    {
        return ret;
    }
    const int built = services.createDisinvest(investor, node, *utxo, draft.description, draft.height + 1,
                                               draft.tx, draft.utxos, draft.type, draft.vrf, draft.isFindUtxo);
    if (built != 0)
    {
        ERRORLOG("Create withdraw transaction error!:{}", built);
        return BuilderFailed(out, built);
    }
    return HandOver(out, services, draft, true, false);
}

int HandleBonus(std::istream& in, std::ostream& out, const ConsoleTxServices& services)
{
    const std::string address = MagicSingleton<AccountManager>::GetInstance()->GetDefaultAddr();
    // The time is read once and given to both checks, so they judge the same moment. Two readings
    // could fall on either side of a day change and answer for different days.
    const uint64_t now = services.now();
    if (services.rewardQualification(address, now) != 0)
    {
        out << "You do not meet the qualification for rewards" << std::endl;
        return kConsoleNotQualified;
    }
    if (services.rewardNotClaimed(address, now) != 0)
    {
        out << "You have already received the reward" << std::endl;
        return kConsoleAlreadyClaimed;
    }
    Draft draft;
    // Unlike the other operations, this one finds the height before its questions, so a missing
    // height ends it before the user has typed anything.
    if (const int ret = FindHeight(out, services, draft); ret != 0)
    {
        return ret;
    }
    if (const int ret = AskFindUtxoAndDescription(in, out, draft.isFindUtxo, draft.description); ret != 0)
    {
        return ret;
    }
    const int built = services.createBonus(address, draft.description, draft.height + 1, draft.tx, draft.utxos,
                                           draft.type, draft.vrf, draft.isFindUtxo);
    if (built != 0)
    {
        ERRORLOG("Failed to create bonus transaction! The error code is:{}", built);
        return BuilderFailed(out, built);
    }
    // The last argument sets the bonus route: a bonus that is not Vrf goes to the intake here even
    // when its identity is another node. A Vrf bonus with another identity is still sent there.
    return HandOver(out, services, draft, true, true);
}

void HandleTransaction()
{
    // The result code is dropped, as in the five wrappers below; what the user learns is what the
    // operation printed.
    HandleTransaction(std::cin, std::cout, ConsoleTxServices::Default());
}

void HandleStake()
{
    HandleStake(std::cin, std::cout, ConsoleTxServices::Default());
}

void HandleUnstake()
{
    HandleUnstake(std::cin, std::cout, ConsoleTxServices::Default());
}

void HandleInvest()
{
    HandleInvest(std::cin, std::cout, ConsoleTxServices::Default());
}

void HandleDisinvest()
{
    HandleDisinvest(std::cin, std::cout, ConsoleTxServices::Default());
}

void HandleBonus()
{
    HandleBonus(std::cin, std::cout, ConsoleTxServices::Default());
}
