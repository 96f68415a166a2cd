// The console's account sub-menu with the node's real AccountManager in a temporary
// working directory: choices, generate, remove, import, export and set-default.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../utils/log_capture.h"
#include "../utils/temp_cwd.h"
#include "ca/console_account.h"
#include "net/sign_check.h"
#include "tx_fixture.h"
#include "utils/hash_util.h"
#include "utils/magic_singleton.h"

namespace
{
namespace fs = std::filesystem;

// The genesis development account: its seed and address are committed test data.
const std::string kSeed = "01dd3e0783ef3e9b5c6a97d3121b4a46";
// Kept without the 0x prefix, the form that IsExist, the key file under cert and the export file's
// name use. Tests that type the prefix add it themselves.
const std::string kSeedAddr = "4bd30d4BD69925Dad4f49b12629214c72af7D27F";

class ConsoleAccount : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Dropping the instance first makes GetInstance build a new manager inside this test's
        // directory. _cwd is a member, so it is constructed before SetUp runs.
        MagicSingleton<AccountManager>::DesInstance();
        _manager = MagicSingleton<AccountManager>::GetInstance();
        // Both callbacks only record what they are given and capture the fixture, so _services
        // must not be used after the test object is gone.
        _services.setSelf = [this](const std::string& addr, const std::string& pub) {
            _selfAddr = addr;
            _selfPub = pub;
        };
        _services.notifyPeers = [this](const NodeAddrChangedReq& notice) { _notices.push_back(notice); };
    }
    void TearDown() override { MagicSingleton<AccountManager>::DesInstance(); }

    int Menu(const std::string& typed)
    {
        _in.str(typed);
        // A run that reached the end of its input leaves the stream's state flags set, and str()
        // does not reset them. Without this the next run would read nothing.
        _in.clear();
        // Emptied before each run, so a later search of _out sees only the last Menu call, or what
        // handlers called directly after it have added.
        _out.str("");
        return HandleAccountManger(_in, _out, _services);
    }
    size_t Accounts() const
    {
        std::vector<std::string> list;
        _manager->GetAccountList(list);
        return list.size();
    }
    // The search resumes one character after each hit, so overlapping matches count as well.
    static size_t Count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        {
            ++n;
        }
        return n;
    }
    static size_t KeyFiles()
    {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator("cert"))
        {
            // The comparison adds 1 for a plain name and 0 for one that starts with a dot. The
            // iterator throws if cert is not a directory.
            n += entry.path().filename().string()[0] != '.';
        }
        return n;
    }

    TempCwd _cwd;
    std::shared_ptr<AccountManager> _manager;
    ConsoleAccountServices _services;
    std::istringstream _in;
    std::ostringstream _out;
    std::string _selfAddr;
    std::string _selfPub;
    std::vector<NodeAddrChangedReq> _notices;
};

TEST_F(ConsoleAccount, ChoicesOutsideTheSubMenuAreRefused)
{
    // 6, 05 and +1 are refused and 0 leaves, which makes three refusals but four prompts. A
    // refused choice here keeps the sub-menu open.
    EXPECT_EQ(Menu("6\n05\n+1\n0\n"), 0);
    EXPECT_EQ(Count(_out.str(), "Invalid input.\n"), 3u);
    EXPECT_EQ(Count(_out.str(), "Please input your choice: \n"), 4u);
    // The account list comes once, on entry.
    EXPECT_EQ(Count(_out.str(), " [default]"), 1u);
    // With nothing to read the result differs from the 0 of a typed exit, so a caller can tell the
    // two apart.
    EXPECT_EQ(Menu(""), kAccountInputEnded);
}

TEST_F(ConsoleAccount, GenerateCounts)
{
    const size_t before = Accounts();
    // Choice 2 is taken four times, with the counts "abc junk words", 0, -3 and 2. Only the last
    // creates accounts, hence before + 2 and a single success line for the batch of two.
    EXPECT_EQ(Menu("2\nabc junk words\n2\n0\n2\n-3\n2\n2\n0\n"), 0);
    EXPECT_NE(_out.str().find("the number of accounts must be a whole number"), std::string::npos);
    // The words after "abc" were dropped with it, not read as choices.
    EXPECT_EQ(Count(_out.str(), "Invalid input.\n"), 0u);
    EXPECT_EQ(Accounts(), before + 2);
    EXPECT_EQ(KeyFiles(), before + 2);
    EXPECT_EQ(Count(_out.str(), "Successfully generated account \n"), 1u);

    // GenKey is called directly, so the stream holds just the count. One above the limit is
    // refused before a single account is made.
    std::istringstream tooMany(std::to_string(kMaxGeneratedAccounts + 1));
    EXPECT_EQ(GenKey(tooMany, _out), kAccountBadCount);
    EXPECT_EQ(Accounts(), before + 2);
}

TEST_F(ConsoleAccount, GenerateReportsAKeyFileNotSaved)
{
    const size_t before = Accounts();
    // A regular file takes the place of the directory, so no key file can be created under that
    // path.
    fs::remove_all("cert");
    std::ofstream("cert") << "not a directory";
    std::istringstream in("2\n");
    _out.str("");
    EXPECT_EQ(GenKey(in, _out), kAccountNotSaved);
    EXPECT_NE(_out.str().find("0 of 2 accounts saved"), std::string::npos);
    EXPECT_EQ(_out.str().find("Successfully generated account"), std::string::npos);
    // Two accounts were asked for and none was saved, yet the manager holds one more than before:
    // the first new account stays in memory and the second is not made.
    EXPECT_EQ(Accounts(), before + 1);
}

TEST_F(ConsoleAccount, RemoveNeedsAnUpperCaseYes)
{
    std::istringstream gen("1\n");
    ASSERT_EQ(GenKey(gen, _out), 0);
    std::vector<std::string> list;
    _manager->GetAccountList(list);
    const std::string def = _manager->GetDefaultAddr();
    // The order of the list is not relied on. This takes whichever of the first two entries is not
    // the default, so the list needs at least two, which is why one account is generated above.
    const std::string other = list[0] == def ? list[1] : list[0];

    // The address is accepted with the 0x prefix, but the lower-case y is refused as an answer and
    // the account stays. A plain N leaves it in place too.
    EXPECT_EQ(Menu("3\n0x" + other + "\ny\n0\n"), 0);
    EXPECT_NE(_out.str().find("Invalid input\n"), std::string::npos);
    EXPECT_TRUE(_manager->IsExist(other));
    EXPECT_EQ(Menu("3\n" + other + "\nN\n0\n"), 0);
    EXPECT_TRUE(_manager->IsExist(other));
    // Even a proper Y does not remove the default account.
    Menu("3\n" + def + "\nY\n0\n");
    EXPECT_TRUE(_manager->IsExist(def));
    EXPECT_NE(_out.str().find("Default account cannot be deleted"), std::string::npos);
    Menu("3\n" + other + "\nY\n0\n");
    EXPECT_FALSE(_manager->IsExist(other));
    // The outcome is the operation's own output, not the process's.
    EXPECT_NE(_out.str().find(other + " deleted successfully"), std::string::npos);
}

TEST_F(ConsoleAccount, SeedsOfTheWrongFormEndTheSubMenu)
{
    const size_t before = Accounts();
    // From the 32 digits of the seed come one of 31, one of 33, and one of the right length whose
    // last character is not a hex digit.
    for (const std::string& seed : {kSeed.substr(1), kSeed + "0", kSeed.substr(1) + "g"})
    {
        // The choice after the seed is never read: the sub-menu has ended.
        EXPECT_EQ(Menu("4\n" + seed + "\n2\n1\n"), 0) << seed;
        EXPECT_NE(_out.str().find("Invalid input. Please enter a 32-character hexadecimal string.\n"),
                  std::string::npos);
        EXPECT_EQ(Accounts(), before);
    }
}

TEST_F(ConsoleAccount, ImportTakesEitherCase)
{
    std::string upper = kSeed;
    for (auto& c : upper)
    {
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(Menu("4\n" + upper + "\n0\n"), 0);
    EXPECT_TRUE(_manager->IsExist(kSeedAddr));
    EXPECT_TRUE(fs::exists("cert/" + kSeedAddr));
}

TEST_F(ConsoleAccount, ExportFileIsOwnerOnlyAndHoldsTheSeedNotTheLog)
{
    // Capture starts before the import, so the lines logged while the seed is read in are searched
    // at the end along with those of the export.
    LogCapture log;
    std::istringstream import(kSeed);
    ASSERT_EQ(HandleImportAccount(import, _out), 0);
    const std::string file = kSeedAddr + ".txt";
    // The export meets a file that already exists with wider permissions. Creating with mode 0600
    // alone would not narrow it, since a creation mode applies only to new files, and the old text
    // must go as well.
    std::ofstream(file) << "old text that is longer than nothing";
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);

    // Two exports in one run, with and without the prefix, write the same file. The second must
    // replace the first, or the line count below would be too high.
    EXPECT_EQ(Menu("5\n0x" + kSeedAddr + "\n5\n" + kSeedAddr + "\n0\n"), 0);
    struct stat st = {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    // Seven lines come before the code and six after it, so row r of the code is lines[7 + r].
    ASSERT_EQ(lines.size(), 7u + kExportQrSize + 6u);
    EXPECT_EQ(lines[0], "Please use Courier New font to view");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "addr: 0x" + kSeedAddr);
    std::string mnemonic;
    ASSERT_EQ(_manager->GetMnemonic(kSeedAddr, mnemonic), 12);
    EXPECT_EQ(lines[3], "Mnemonic: " + mnemonic);
    EXPECT_EQ(lines[4], "seed key: " + kSeed);
    EXPECT_EQ(lines[5], "QRCode:");
    // One dark module is two full-block characters of three UTF-8 bytes each, so dark.size() is 6,
    // while a light module takes two bytes.
    const std::string dark = "\u2588\u2588";
    for (int row = 0; row < kExportQrSize; ++row)
    {
        const std::string& text = lines[7 + row];
        ASSERT_EQ(text.substr(0, 8), std::string(8, ' '));
        size_t modules = 0;
        // The step is 6 bytes over a dark module and 2 over anything else. Counting modules by
        // bytes alone would give rows of different lengths for the same width.
        for (size_t at = 8; at < text.size(); at += text.compare(at, dark.size(), dark) == 0 ? dark.size() : 2)
        {
            ++modules;
        }
        EXPECT_EQ(modules, static_cast<size_t>(kExportQrSize)) << row;
    }
    // The finder pattern's top edge: seven dark modules in the top-left corner.
    EXPECT_EQ(lines[7].substr(8, 7 * dark.size()), dark + dark + dark + dark + dark + dark + dark);

    // The console shows the file's text but its first two lines, each export once.
    const std::string body = _out.str();
    EXPECT_EQ(Count(body, "seed key: " + kSeed + "\n"), 2u);
    EXPECT_EQ(Count(body, "Please use Courier New font"), 0u);
    EXPECT_NE(body.find("You can also view above in file:" + file + " of current directory."), std::string::npos);
    for (const auto& line : log.Lines())
    {
        EXPECT_EQ(line.find(kSeed), std::string::npos) << line;
        EXPECT_EQ(line.find(mnemonic), std::string::npos) << line;
    }
}

TEST_F(ConsoleAccount, ExportOfAnAccountNotHeldDoesNothing)
{
    // The seed was not imported in this test, so the address is well formed but unknown. The
    // output stops after the question and no file appears.
    std::istringstream in(kSeedAddr);
    _out.str("");
    EXPECT_EQ(HandleExportPrivateKey(in, _out), kAccountNotHeld);
    EXPECT_EQ(_out.str(), "\n\nplease input the addr you want to export\n");
    EXPECT_FALSE(fs::exists(kSeedAddr + ".txt"));
}

TEST_F(ConsoleAccount, SetDefaultTellsThePeersInTheFormTheyVerify)
{
    // The old default and its account are fetched before the switch, because the notice must later
    // be compared with the old public key.
    const std::string previous = _manager->GetDefaultAddr();
    std::istringstream import(kSeed);
    ASSERT_EQ(HandleImportAccount(import, _out), 0);
    Account oldAccount;
    ASSERT_EQ(_manager->FindAccount(previous, oldAccount), 0);

    EXPECT_EQ(Menu("1\n0x" + kSeedAddr + "\n0\n"), 0);
    EXPECT_NE(_out.str().find("Set Default account success\n"), std::string::npos);
    EXPECT_EQ(_manager->GetDefaultAddr(), kSeedAddr);
    EXPECT_EQ(_selfAddr, kSeedAddr);
    Account next;
    ASSERT_EQ(_manager->FindAccount(kSeedAddr, next), 0);
    EXPECT_EQ(_selfPub, next.GetPubStr());
    // An assert rather than an expect, since the next lines index the first notice.
    ASSERT_EQ(_notices.size(), 1u);
    const NodeAddrChangedReq& notice = _notices[0];
    EXPECT_EQ(notice.version(), kNodeVersion);
    EXPECT_EQ(notice.oldsign().pub(), oldAccount.GetPubStr());
    EXPECT_EQ(notice.newsign().pub(), next.GetPubStr());
    // What a peer checks of the notice: both keys over the new address's digest.
    const std::string digest = Getsha256hash(kSeedAddr);
    // The digest is of the address without 0x although the prefix was typed. Signatures made over
    // the typed form would fail here.
    EXPECT_EQ(VerifyDigestSign(notice.oldsign().pub(), digest, notice.oldsign().sign()), 0);
    EXPECT_EQ(VerifyDigestSign(notice.newsign().pub(), digest, notice.newsign().sign()), 0);

    // The same default again still signs and sends.
    EXPECT_EQ(Menu("1\n" + kSeedAddr + "\n0\n"), 0);
    EXPECT_EQ(_notices.size(), 2u);
    EXPECT_NE(_out.str().find("Set Default account success\n"), std::string::npos);
}

TEST_F(ConsoleAccount, SetDefaultRefusals)
{
    const std::string def = _manager->GetDefaultAddr();
    EXPECT_EQ(Menu("1\nnot-an-address\n0\n"), 0);
    EXPECT_NE(_out.str().find("The address entered is illegal\n"), std::string::npos);
    // This address has a valid form but is not held, unlike the malformed one above. Neither case
    // changes the default or reaches notifyPeers.
    std::istringstream held(kSeedAddr);
    EXPECT_EQ(HandleSetdefaultAccount(held, _out, _services), kAccountNotSet);
    EXPECT_EQ(_manager->GetDefaultAddr(), def);
    EXPECT_TRUE(_notices.empty());
}

TEST(ConsoleSeedText, HexBothWays)
{
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(seedToHexString(bytes, sizeof(bytes)), "000fa0ff");
    // The length 4 is given because the text begins with a zero byte, and a string built from the
    // pointer alone would be empty.
    EXPECT_EQ(hexStringToBytes("000FA0ff"), std::string("\x00\x0f\xa0\xff", 4));
    // An odd number of digits and a character that is not hex both give an empty string, so
    // callers have to treat an empty result as failure.
    EXPECT_EQ(hexStringToBytes("abc"), "");
    EXPECT_EQ(hexStringToBytes("zz"), "");
}
}  // namespace
