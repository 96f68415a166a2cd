/*
 * Tests how AccountManager finds, keeps and gives out key accounts, using real files in a
 * temporary working directory. The manager works on "cert" relative to that directory and loads
 * while it is constructed, so a case first lays out the files, then makes the manager, and then
 * compares its address list with what is on disk. Expected addresses come from Account itself, fed
 * with fixed seeds. Cases with password prompts or a process exit run the manager in a forked
 * child on a pseudo-terminal, and the parent judges the exit status and the screen text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zip.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/global.h"
#include "include/logging.h"
#include "log_capture.h"
#include "temp_cwd.h"
#include "test_hex.h"
#include "utils/account_manager.h"
#include "utils/bip39.h"

namespace fs = std::filesystem;

namespace
{
// Sixteen consecutive byte values from `base`: Seed(0) is 0 to 15 and Seed(40) is 40 to 55.
// Seed(0) starts with a zero byte, so seeds must travel as std::string with their length and not
// as C strings.
std::string Seed(int base)
{
    std::string seed;
    for (int i = 0; i < 16; ++i)
    {
        seed.push_back(static_cast<char>(base + i));
    }
    return seed;
}

// The address of a seed, through a key file in a scratch directory.
std::string AddressOf(const std::string& seed)
{
    // The callers go on using their own "cert" afterwards, so the scratch directory must be left
    // again when this object ends.
    TempCwd scratch;
    fs::create_directory("cert");
    WriteFile("cert/k", seed);
    // The explicit std::string is needed: a bare literal would rather convert to bool and pick the
    // constructor that Account(true) uses.
    return Account(std::string("k")).GetAddr();
}

struct ZipEntry
{
    std::string name;
    std::string bytes;
    std::string password;  // empty: stored without encryption
};

// Writes a zip at `path`, replacing what was there. The ASSERTs leave only this function, so after
// a failure the calling test still goes on.
void MakeZip(const std::string& path, const std::vector<ZipEntry>& entries)
{
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& e : entries)
    {
        // The last argument 0 means that libzip neither owns nor frees the bytes. It reads them
        // only in zip_close, so `entries` has to live until then.
        zip_source_t* src = zip_source_buffer(archive, e.bytes.data(), e.bytes.size(), 0);
        ASSERT_NE(src, nullptr);
        const zip_int64_t index = zip_file_add(archive, e.name.c_str(), src, ZIP_FL_OVERWRITE);
        ASSERT_GE(index, 0);
        if (!e.password.empty())
        {
            ASSERT_EQ(zip_file_set_encryption(archive, index, ZIP_EM_AES_256, e.password.c_str()), 0);
        }
    }
    // The archive is really compressed, encrypted and written here; a failure in those steps shows
    // up at this call and not earlier.
    ASSERT_EQ(zip_close(archive), 0);
}

std::vector<std::string> List(const AccountManager& m)
{
    std::vector<std::string> out;
    m.GetAccountList(out);
    return out;
}

// Lists every entry, hidden files and subdirectories included, so a leftover temporary file would
// show. The names are sorted because a directory gives them in no fixed order.
std::vector<std::string> CertFiles()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("cert"))
    {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `child` in a forked process whose terminal is a new pseudo-terminal, typing
// `passwords` in turn at each "Enter the password: " prompt. Answers the child's exit
// status (-1 when it did not end within the deadline) and everything the terminal showed.
int RunOnPty(const std::vector<std::string>& passwords, const std::function<int()>& child, std::string& screen)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
    {
        return -1;
    }
    if (pid == 0)
    {
        // _exit ends the child without running the static destructors and exit handlers it
        // inherited from the test program.
        _exit(child());
    }
    const std::string prompt = "Enter the password: ";
    size_t answered = 0;
    // One deadline covers both the conversation and the wait for the child's end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // The 200 ms limit brings the loop back to its deadline test even when the child prints
        // nothing. A timeout and an interrupted poll both simply try again.
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
        {
            continue;
        }
        char buf[512];
        const ssize_t n = read(master, buf, sizeof(buf));
        // On Linux, reading the master side fails with an error once the other side is closed, so
        // an error counts as the normal end here, just as zero does.
        if (n <= 0)
        {
            break;  // the child closed its terminal
        }
        screen.append(buf, static_cast<size_t>(n));
        // Prompts are counted anew over the whole text, because one may be split between two reads
        // and is complete only after the second.
        size_t prompts = 0;
        for (size_t pos = screen.find(prompt); pos != std::string::npos; pos = screen.find(prompt, pos + 1))
        {
            ++prompts;
        }
        // One password per prompt seen, and none before its prompt: typing ahead might be echoed,
        // or thrown away when the child changes its terminal settings. When the passwords run out,
        // further prompts stay unanswered.
        while (answered < prompts && answered < passwords.size())
        {
            const std::string line = passwords[answered++] + "\n";
            if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            {
                break;
            }
        }
    }
    close(master);
    int status = 0;
    // The terminal closes a moment before the child can be reaped.
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            // A child that hangs is killed and still waited for, so that no zombie process is
            // left.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    // A child ended by a signal also gives -1, so a crash is never mistaken for an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(AccountManager, EmptyDirectoryGetsOneNewDefaultAccount)
{
    TempCwd cwd;  // "./cert/" does not exist yet
    bool ok = false;
    AccountManager m(ok);
    EXPECT_TRUE(ok);
    const auto list = List(m);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(m.GetDefaultAddr(), list[0]);
    // The key file bears the account's address as its name, so the directory listing equals the
    // account list.
    EXPECT_EQ(CertFiles(), list);
    Account def;
    ASSERT_EQ(m.GetDefaultAccount(def), 0);
    const std::string file = ReadFile("cert/" + list[0]);
    // The file holds the 16 raw seed bytes and nothing else: no header, no text form and no line
    // end.
    EXPECT_EQ(file, std::string(reinterpret_cast<const char*>(def.GetSeed()), 16));
    // Read and write for the owner alone, since the content is the secret itself.
    EXPECT_EQ((fs::status("cert/" + list[0]).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

    // The next start loads that account and makes no other.
    AccountManager again;
    EXPECT_EQ(List(again), list);
    EXPECT_EQ(again.GetDefaultAddr(), list[0]);
}

TEST(AccountManager, KeyFilesAreLoadedAndSmallestAddressIsDefault)
{
    TempCwd cwd;
    fs::create_directory("cert");
    std::vector<std::string> addrs;
    // The three seeds do not overlap, and each file is named by the address its seed gives.
    for (int base : {0, 40, 80})
    {
        addrs.push_back(AddressOf(Seed(base)));
        WriteFile("cert/" + addrs.back(), Seed(base));
    }
    // The same key file read twice; names too long and subdirectories are passed over.
    WriteFile("cert/" + addrs[0] + ".txt", "ignored");
    // One character longer than a 40-digit address. The content is a good seed, so a fourth
    // account would appear if the name were not refused.
    WriteFile("cert/" + std::string(41, 'a'), Seed(120));
    fs::create_directory("cert/sub");
    testing::internal::CaptureStdout();
    AccountManager m;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Duplicate address: " + addrs[0]), std::string::npos) << out;
    // Sorted only now: until here addrs[0] had to stay the address that also has a ".txt" file.
    std::sort(addrs.begin(), addrs.end());
    EXPECT_EQ(List(m), addrs);
    EXPECT_EQ(m.GetDefaultAddr(), addrs[0]);
    // Three key files, the ".txt" file, the overlong name and the subdirectory make six.
    EXPECT_EQ(CertFiles().size(), 6u);  // nothing new written

    // GetAccountList adds to what the vector already holds: two entries and three addresses give
    // five, with the first address at position 2.
    std::vector<std::string> withFront = {"x", "y"};
    m.GetAccountList(withFront);
    ASSERT_EQ(withFront.size(), 5u);
    EXPECT_EQ(withFront[0], "x");
    EXPECT_EQ(withFront[2], addrs[0]);
}

TEST(AccountManager, GenesisAccountIsDefaultWhenHeld)
{
    // Seeds of the development network (tests/data/dev_accounts.json): the genesis
    // account and a node account whose address sorts before it.
    const std::string genesisSeed = TestFromHex("01dd3e0783ef3e9b5c6a97d3121b4a46");
    const std::string nodeSeed = TestFromHex("0d958f0a112fd60c1dc3fa71eb5a7e86");
    TempCwd cwd;
    fs::create_directory("cert");
    WriteFile("cert/" + kGenesisAddress, genesisSeed);
    WriteFile("cert/1184F020B68Ec6efC3ccE34BeB3f1D24592bCC1B", nodeSeed);
    AccountManager m;
    EXPECT_EQ(List(m), (std::vector<std::string>{"1184F020B68Ec6efC3ccE34BeB3f1D24592bCC1B", kGenesisAddress}));
    // By the smallest-address rule the node account would come first; the genesis account is
    // preferred over that rule.
    EXPECT_EQ(m.GetDefaultAddr(), kGenesisAddress);
}

TEST(AccountManager, UnencryptedArchiveEntries)
{
    TempCwd cwd;
    fs::create_directory("cert");
    // The seed is the first 16 bytes of an entry, whatever the entry is called: 16 bytes load, 15
    // are passed over, and of the 20 in "long" the last four are ignored.
    MakeZip("cert/keys.zip", {{"a", Seed(0), ""}, {"short", Seed(40).substr(0, 15), ""}, {"long", Seed(80) + "1234", ""}});
    AccountManager m;
    std::vector<std::string> expected = {AddressOf(Seed(0)), AddressOf(Seed(80))};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(List(m), expected);
    EXPECT_EQ(m.GetDefaultAddr(), expected[0]);
    // Accounts from an archive live in memory only; no key files are written beside it.
    EXPECT_EQ(CertFiles(), std::vector<std::string>{"keys.zip"});
}

TEST(AccountManager, BrokenArchiveAmongOtherFilesDoesNotStopTheLoad)
{
    TempCwd cwd;
    fs::create_directory("cert");
    WriteFile("cert/broken.zip", "not an archive");
    const std::string addr = AddressOf(Seed(3));
    WriteFile("cert/" + addr, Seed(3));
    testing::internal::CaptureStderr();
    AccountManager m;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to open compressed file ./cert/broken.zip"), std::string::npos) << err;
    // That message belongs to the case where an archive fails and no account is found at all. Here
    // the plain key file supplies one, so the load goes on.
    EXPECT_EQ(err.find("Incorrect password"), std::string::npos) << err;
    EXPECT_EQ(List(m), std::vector<std::string>{addr});
}

namespace
{
// Each case's load runs in a forked process; answers how many cases failed.
int RunArchivesYieldingNoAccount()
{
    struct Case
    {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> passwords;
        const char* archive;
        std::vector<std::string> filesAfter;
    };
    // Twenty-two bytes, nearly all zero. The explicit length and count are needed because a C
    // string would end at the first zero byte.
    const std::string emptyArchive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    // An encrypted entry gets two tries, so one entry uses up two wrong passwords and two entries
    // use four. Cases without encryption list none, as no prompt is expected.
    const std::vector<Case> cases = {
        {"not an archive", [] { WriteFile("cert/only.zip", "not an archive"); }, {}, "only.zip", {"only.zip"}},
        // The bare end-of-central-directory record: an archive without entries.
        {"no entries", [&] { WriteFile("cert/only.zip", emptyArchive); }, {}, "only.zip", {"only.zip"}},
        {"every password wrong", [] { MakeZip("cert/keys.zip", {{"a", Seed(0), "right"}, {"b", Seed(40), "right"}}); },
         {"no", "nope", "no", "nope"}, "keys.zip", {"keys.zip"}},
        {"only a short entry", [] { MakeZip("cert/keys.zip", {{"a", Seed(0).substr(0, 15), ""}}); }, {}, "keys.zip",
         {"keys.zip"}},
        // Beside other files that hold no account, a refused archive also ends it.
        {"refused among other files", [] {
             MakeZip("cert/keys.zip", {{"a", Seed(0), "right"}});
             fs::create_directory("cert/sub");
         },
         {"no", "nope"}, "keys.zip", {"keys.zip", "sub"}},
    };
    int failures = 0;
    for (const auto& c : cases)
    {
        // Made anew for each case, and before the fork, so the child inherits it as its working
        // directory.
        TempCwd cwd;
        fs::create_directory("cert");
        c.prepare();
        std::string screen;
        // The manager is expected to end the process itself with status 1. The `return 0` is
        // reached only when construction came back, and then counts as a failure.
        const int status = RunOnPty(c.passwords, [] {
            AccountManager m;
            return 0;
        }, screen);
        const std::string message = std::string("Incorrect password or failed to process zip file: ") + c.archive;
        // The file list must be unchanged: making a new account here would quietly replace the
        // identity that is locked in the archive.
        const bool ok = status == 1 && screen.find(message) != std::string::npos && CertFiles() == c.filesAfter;
        if (!ok)
        {
            ++failures;
            std::cerr << c.what << ": status " << status << " screen " << screen << std::endl;
        }
    }
    return failures;
}
}  // namespace

// The death-test child is a fresh single-threaded process: it makes its own working
// directory, runs each load in a forked process of its own (which ends with _exit)
// and removes the directory before it ends, so nothing is left under /tmp.
TEST(AccountManagerDeathTest, ArchiveYieldingNoAccountEndsWithStatus1AndMakesNoNewOne)
{
    // In this style the binary is started again for the death test, so the child has no threads
    // from earlier cases; forking with other threads running could copy a lock that nobody
    // releases.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int failures = RunArchivesYieldingNoAccount();
            std::cerr << "failures: " << failures << std::endl;
            _exit(failures == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "failures: 0");
}

TEST(AccountManagerDeathTest, EncryptedEntryIsReadWithThePasswordTypedAtThePrompt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Everything runs in the death-test child, a fresh single-threaded process that
    // may fork safely; it ends 0 when every check held.
    EXPECT_EXIT(
        {
            int failures = 0;
            auto check = [&failures](bool ok, const std::string& what) {
                // Failed gtest checks inside the child would not reach the parent. Failures are
                // counted and printed instead, and come back as the exit status and the
                // "failures:" line.
                if (!ok)
                {
                    ++failures;
                    std::cerr << "check failed: " << what << std::endl;
                }
            };
            {
                TempCwd cwd;
                fs::create_directory("cert");
                const std::string password = "Tr0ub4dor&3";
                MakeZip("cert/keys.zip", {{"a", Seed(0), password}, {"b", Seed(40), ""}});
                const std::string want0 = AddressOf(Seed(0));
                const std::string want40 = AddressOf(Seed(40));
                std::string screen;
                const int status = RunOnPty({"wrong", password}, [&] {
                    // The log is opened inside the forked child, in the test's directory and at
                    // the most detailed level, so that a password written at any level would be
                    // found.
                    MagicSingleton<Log>::GetInstance()->LogInit(cwd.Dir().string(), false, "trace");
                    AccountManager m;
                    // Closed before the child ends with _exit, which would not write out what is
                    // still buffered.
                    MagicSingleton<Log>::GetInstance()->LogDeinit();
                    // Failure is status 3 and not 1, because 1 is what the manager itself exits
                    // with when an archive gives no account.
                    return m.IsExist(want0) && m.IsExist(want40) && List(m).size() == 2 ? 0 : 3;
                }, screen);
                check(status == 0, "child status " + std::to_string(status) + ", screen: " + screen);
                check(screen.find("The current file is: ./cert/keys.zip") != std::string::npos, "file named");
                check(screen.find("Please try again.") != std::string::npos, "second try offered");
                // Echo was off and nothing printed or logged the password.
                check(screen.find(password) == std::string::npos, "password not on the screen");
                std::string logs;
                for (const auto& f : fs::directory_iterator(cwd.Dir()))
                {
                    // Every log file in the directory is joined into one text, so the search does
                    // not depend on how the log names or splits its files.
                    if (f.path().extension() == ".log")
                    {
                        logs += ReadFile(f.path().string());
                    }
                }
                check(logs.find("The password was entered incorrectly") != std::string::npos, "wrong try logged");
                check(logs.find(password) == std::string::npos && logs.find("wrong") == std::string::npos,
                      "password not logged");
                check(CertFiles() == std::vector<std::string>{"keys.zip"}, "no new key file");
            }
            std::cerr << "failures: " << failures << std::endl;
            _exit(failures == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "failures: 0");
}

TEST(AccountManager, WrongPasswordThatPassesTheHeaderByteIsRefused)
{
    // Traditional zip encryption checks a password against one header byte: about one
    // wrong password in 256 opens the entry and would yield a garbage seed.
    TempCwd cwd;
    const std::string seed = Seed(0);
    int error = 0;
    zip_t* made = zip_open("keys.zip", ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(made, nullptr);
    zip_source_t* src = zip_source_buffer(made, seed.data(), seed.size(), 0);
    const zip_int64_t added = zip_file_add(made, "a", src, ZIP_FL_OVERWRITE);
    ASSERT_GE(added, 0);
    // The older scheme is chosen on purpose, as only its weak test on opening lets some wrong
    // passwords through.
    ASSERT_EQ(zip_file_set_encryption(made, added, ZIP_EM_TRAD_PKWARE, "right"), 0);
    ASSERT_EQ(zip_close(made), 0);

    zip_t* archive = zip_open("keys.zip", 0, &error);
    ASSERT_NE(archive, nullptr);
    std::string opener;
    // With a chance of about 1 in 256 per guess, a few hundred tries usually suffice. The loop
    // stops at the first hit, and 100000 tries make a miss practically impossible.
    for (int i = 0; i < 100000 && opener.empty(); ++i)
    {
        const std::string guess = "wrong" + std::to_string(i);
        // Opening succeeds as soon as the header byte fits, which says nothing yet about the
        // content. That makes this guess the one to test with.
        if (zip_file_t* f = zip_fopen_index_encrypted(archive, 0, 0, guess.c_str()))
        {
            zip_fclose(f);
            opener = guess;
        }
    }
    // Without such a guess the check below would prove nothing beyond an ordinary wrong password.
    ASSERT_FALSE(opener.empty()) << "no wrong password passed the header byte";
    EXPECT_TRUE(is_encrypted(archive, 0));
    // Opening has already succeeded with this guess, so validate_password must look further than
    // that to refuse it.
    EXPECT_FALSE(validate_password(archive, 0, opener)) << opener;
    EXPECT_TRUE(validate_password(archive, 0, "right"));
    zip_close(archive);
}

TEST(AccountManager, KeyDirectoryThatCannotBeMadeStopsStartUp)
{
    TempCwd cwd;
    // A link to a target whose parent directory does not exist: the name "cert" is taken, but
    // neither it nor its target can be made a directory.
    fs::create_symlink("missing/target", "cert");
    // Starts as true, so the false checked below must have been written by the constructor.
    bool ok = true;
    AccountManager m(ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(List(m).empty());
}

// A default account whose seed cannot be kept would be a new identity at every
// start: start-up stops instead.
TEST(AccountManager, DefaultAccountThatCannotBeSavedStopsStartUp)
{
    TempCwd cwd;
    // With a plain file called "cert", no path below it can be created, so the new default account
    // has nowhere to go.
    WriteFile("cert", "plain");
    testing::internal::CaptureStdout();
    bool ok = true;
    AccountManager m(ok);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Error: priBioFile err"), std::string::npos) << out;
    // The file in the way is left as it was and not replaced by a directory.
    EXPECT_EQ(ReadFile("cert"), "plain");
    // No temporary file was left beside "cert".
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("."))
    {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"cert"});
}

// Entries that are not regular files are never opened: a FIFO would block the load.
// A hidden file (a rewrite's temporary file) is no key file either.
TEST(AccountManager, FifoSocketAndHiddenEntriesAreSkipped)
{
    TempCwd cwd;
    fs::create_directory("cert");
    const std::string addr = AddressOf(Seed(5));
    WriteFile("cert/" + addr, Seed(5));
    // Holds a complete seed, so if hidden names were read a second account would appear in the
    // list.
    WriteFile("cert/." + addr + ".Ab12Cd", Seed(7));
    ASSERT_EQ(mkfifo("cert/fifo", 0600), 0);
    // The ".zip" ending would send this one towards the archive reader, so both ways of opening a
    // file are covered.
    ASSERT_EQ(mkfifo("cert/fifo.zip", 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    const std::string sockPath = (cwd.Dir() / "cert" / "sock").string();
    // A socket path has a small fixed space, and the strict comparison leaves room for the final
    // zero byte that strcpy writes.
    ASSERT_LT(sockPath.size(), sizeof(sun.sun_path));
    std::strcpy(sun.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)), 0);

    // Should a reader open a FIFO, this writer lets it go on, so the test fails
    // instead of hanging.
    std::atomic<bool> done{false};
    std::thread unblocker([&] {
        while (!done)
        {
            for (const char* fifo : {"cert/fifo", "cert/fifo.zip"})
            {
                // Opening a FIFO for writing without blocking fails while nobody reads it, so this
                // does nothing in the good case. If a reader is stuck, the open succeeds and frees
                // it, and the close then gives it end of file.
                const int fd = open((cwd.Dir() / fifo).c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                {
                    close(fd);
                }
            }
            usleep(20000);
        }
    });
    std::vector<std::string> messages;
    std::vector<std::string> list;
    {
        // The messages are copied out while the capture still exists, and the manager is made
        // inside it so that its load is recorded.
        LogCapture log;
        AccountManager m;
        list = List(m);
        messages = log.Messages();
    }
    // No ASSERT may stand between starting the thread and this join: an early return would destroy
    // a running std::thread, which ends the whole program.
    done = true;
    unblocker.join();
    close(sock);
    EXPECT_EQ(list, std::vector<std::string>{addr});
    for (const char* name : {"fifo", "fifo.zip", "sock"})
    {
        // The exact line is compared, so each skipped entry must be reported by name with its
        // reason and not just be missing from the list.
        const std::string line = std::string("[error]:Skipping ./cert/") + name + ": not a regular file";
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }
    const std::string hidden = "[error]:Skipping ./cert/." + addr + ".Ab12Cd: not a key file";
    EXPECT_NE(std::find(messages.begin(), messages.end(), hidden), messages.end()) << hidden;
}

// A rewrite goes to a hidden temporary file: when it fails the old key file stays whole.
TEST(AccountManager, FailedKeyFileRewriteKeepsTheOldFile)
{
    TempCwd cwd;
    fs::create_directory("cert");
    const std::string addr = AddressOf(Seed(9));
    WriteFile("cert/" + addr, Seed(9));
    AccountManager m;
    ASSERT_EQ(m.GetDefaultAddr(), addr);

    // Files may grow to 8 bytes only: the 16-byte write stops half-way.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal kills the process when a write passes the limit. Ignored, the write
    // reports an error, and that is the path under test.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
    // extra rights.
    small.rlim_cur = 8;
    // (Nothing is captured meanwhile: a capture file would be cut short too.)
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int ret = m.SavePrivateKeyToFile(addr);
    // Limit and signal handling are put back before the first check, because a failing check may
    // itself write to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(ret, -3);
    EXPECT_EQ(ReadFile("cert/" + addr), Seed(9));
    // The half-written temporary file must be gone too; as a hidden file it would show in this
    // list.
    EXPECT_EQ(CertFiles(), std::vector<std::string>{addr});

    // The rewrite that succeeds replaces the file (a new inode) and leaves nothing else.
    struct stat oldStat{};
    ASSERT_EQ(stat(("cert/" + addr).c_str(), &oldStat), 0);
    ASSERT_EQ(m.SavePrivateKeyToFile(addr), 0);
    struct stat newStat{};
    ASSERT_EQ(stat(("cert/" + addr).c_str(), &newStat), 0);
    // Old and new file exist side by side until the replacement, so their inode numbers must
    // differ. An overwrite in place would keep the number.
    EXPECT_NE(oldStat.st_ino, newStat.st_ino);
    EXPECT_EQ(newStat.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile("cert/" + addr), Seed(9));
    EXPECT_EQ(CertFiles(), std::vector<std::string>{addr});
}

TEST(AccountManager, DefaultAndDelete)
{
    TempCwd cwd;
    fs::create_directory("cert");
    std::vector<std::string> addrs = {AddressOf(Seed(0)), AddressOf(Seed(40))};
    WriteFile("cert/" + addrs[0], Seed(0));
    WriteFile("cert/" + addrs[1], Seed(40));
    // Sorted after the files are written, since until then each address had to stay beside its own
    // seed.
    std::sort(addrs.begin(), addrs.end());
    AccountManager m;
    ASSERT_EQ(m.GetDefaultAddr(), addrs[0]);

    // An address that is not held is refused and the current default stays. An empty one, further
    // down, means choosing again, which gives the smallest address held.
    EXPECT_EQ(m.SetDefaultAccount("0123"), -2);
    EXPECT_EQ(m.GetDefaultAddr(), addrs[0]);
    EXPECT_EQ(m.SetDefaultAccount(addrs[1]), 0);
    EXPECT_EQ(m.SetDefaultAccount(""), 0);
    EXPECT_EQ(m.GetDefaultAddr(), addrs[0]);

    Account found;
    EXPECT_EQ(m.FindAccount(addrs[1], found), 0);
    EXPECT_EQ(found.GetAddr(), addrs[1]);
    // Accounts are looked up by the bare address; the "0x" form used for display is not stripped.
    EXPECT_EQ(m.FindAccount("0x" + addrs[1], found), -1);

    testing::internal::CaptureStdout();
    // The three calls meet the three outcomes in turn: the default account is refused, an unknown
    // address is reported, and another account goes together with its key file.
    m.DeleteAccount(addrs[0]);
    m.DeleteAccount("feed");
    m.DeleteAccount(addrs[1]);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Default account cannot be deleted "), std::string::npos);
    EXPECT_NE(out.find("feed not found Delete failed"), std::string::npos);
    EXPECT_NE(out.find(addrs[1] + " deleted successfully"), std::string::npos);
    EXPECT_EQ(List(m), std::vector<std::string>{addrs[0]});
    EXPECT_EQ(CertFiles(), std::vector<std::string>{addrs[0]});

    // SetDefaultAddr takes the text without checking that such an account exists; the miss shows
    // only when the account is fetched.
    m.SetDefaultAddr("anything");
    EXPECT_EQ(m.GetDefaultAccount(found), -1);
}

TEST(AccountManager, ListChangesAndVerifyOnlyAccounts)
{
    TempCwd cwd;
    AccountManager m;
    ASSERT_EQ(List(m).size(), 1u);
    const std::string only = List(m)[0];

    Account extra(true);
    testing::internal::CaptureStdout();
    m.AddAccount(extra);
    // The second call must report a duplicate and leave the list at two accounts, the one made at
    // the start and this one.
    m.AddAccount(extra);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Duplicate address: " + extra.GetAddr()), std::string::npos);
    EXPECT_EQ(List(m).size(), 2u);
    EXPECT_EQ(m.SavePrivateKeyToFile("not held"), -1);

    // A held account signs; a verify-only account from its public key bytes checks it.
    Account signer;
    ASSERT_EQ(m.FindAccount(extra.GetAddr(), signer), 0);
    std::string sig;
    ASSERT_TRUE(signer.Sign("tx hash", sig));
    Account verifier;
    // Built from the public key alone, so it can check a signature, but it has no address and is
    // not in the account list.
    ASSERT_TRUE(m.GetAccountPubByBytes(signer.GetPubStr(), verifier));
    EXPECT_TRUE(verifier.Verify("tx hash", sig));
    EXPECT_EQ(verifier.GetAddr(), "");
    EXPECT_FALSE(m.GetAccountPubByBytes("", verifier));

    // With every account gone there is no default to choose.
    m.SetDefaultAddr("elsewhere");
    testing::internal::CaptureStdout();
    m.DeleteAccount(only);
    m.DeleteAccount(extra.GetAddr());
    const std::string out = testing::internal::GetCapturedStdout();
    // The extra account was never saved: there was no file to delete.
    EXPECT_NE(out.find("Failed to delete " + extra.GetAddr()), std::string::npos) << out;
    EXPECT_TRUE(List(m).empty());
    EXPECT_EQ(m.SetDefaultAccount(""), -1);
    // Filled beforehand, so the empty result shows that a failed call clears the text and does not
    // leave an older phrase behind.
    std::string phrase = "left over";
    EXPECT_EQ(m.GetMnemonic(only, phrase), -1);
    EXPECT_EQ(phrase, "");

    // An account without address is never stored (it would sit under "").
    Account empty;
    EXPECT_FALSE(m.AddAccount(empty));
    EXPECT_TRUE(List(m).empty());
    EXPECT_FALSE(m.IsExist(""));
}

TEST(AccountManager, MnemonicExportAndImport)
{
    TempCwd cwd;
    fs::create_directory("cert");
    const std::string addr = AddressOf(std::string(16, '\x7f'));
    WriteFile("cert/" + addr, std::string(16, '\x7f'));
    AccountManager m;
    std::string phrase = "left over";
    // A mistyped address shows nothing, never the default account's phrase.
    EXPECT_EQ(m.GetMnemonic("not held", phrase), -1);
    EXPECT_EQ(phrase, "");
    // The answer is the word count: 16 bytes are 128 bits, 4 checksum bits make 132, and at 11
    // bits a word that is 12 words.
    EXPECT_EQ(m.GetMnemonic(addr, phrase), 12);
    EXPECT_EQ(phrase, "legal winner thank year wave sausage worth useful legal winner thank yellow");

    // Only the last word differs from the phrase above, and part of that word is checksum. The
    // phrase is refused and no account is added.
    EXPECT_EQ(m.ImportMnemonic("legal winner thank year wave sausage worth useful legal winner thank wrong"), -1);
    EXPECT_EQ(List(m).size(), 1u);

    // Longer phrases are other seeds: their first 16 bytes are not imported.
    std::vector<uint8_t> entropy(32);
    for (int i = 0; i < 32; ++i)
    {
        // Values 200 to 231. The first 16 bytes serve as the seed of the 12-word phrase below, so
        // the longer phrases share their start with it.
        entropy[i] = static_cast<uint8_t>(200 + i);
    }
    char words[kMnemonicBufferSize];
    // 24 bytes give 192 + 6 = 198 bits, or 18 words; 32 bytes give 256 + 8 = 264 bits, or 24
    // words. Both phrases are valid, so -2 is about their length and not about a bad checksum.
    for (const auto& [bytes, count] : {std::pair{24, 18}, std::pair{32, 24}})
    {
        SCOPED_TRACE(count);
        ASSERT_EQ(mnemonic_from_data(entropy.data(), bytes, words, sizeof(words)), count);
        EXPECT_EQ(m.ImportMnemonic(words), -2);
        EXPECT_EQ(List(m).size(), 1u);
    }
    // Checked before the 12-word import, which adds exactly this account.
    EXPECT_FALSE(m.IsExist(AddressOf(std::string(entropy.begin(), entropy.begin() + 16))));

    // 12 words: the account of their 16 bytes, with its key file.
    ASSERT_EQ(mnemonic_from_data(entropy.data(), 16, words, sizeof(words)), 12);
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.ImportMnemonic(words), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string imported = AddressOf(std::string(entropy.begin(), entropy.begin() + 16));
    EXPECT_TRUE(m.IsExist(imported));
    EXPECT_EQ(ReadFile("cert/" + imported), std::string(entropy.begin(), entropy.begin() + 16));
    EXPECT_NE(out.find("final pubStr 302a300506032b6570032100"), std::string::npos) << out;

    // An import whose key file cannot be written answers the failure.
    entropy[0] ^= 0xff;
    // The changed first byte (200 becomes 55) makes a phrase for an account not held yet, so the
    // failure cannot come from a duplicate. The words are made again so that their checksum fits.
    ASSERT_EQ(mnemonic_from_data(entropy.data(), 16, words, sizeof(words)), 12);
    fs::remove_all("cert");
    WriteFile("cert", "plain");
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.ImportMnemonic(words), -13);
    // The text is not needed, but the capture has to be ended or stdout would stay redirected.
    testing::internal::GetCapturedStdout();
}

TEST(AccountManager, NoSecretInLogOrConsole)
{
    TempCwd cwd;
    fs::create_directory("cert");
    const std::string seed = Seed(11);
    const std::string addr = AddressOf(seed);
    WriteFile("cert/" + addr, seed);
    // One byte short, so the load takes its error path, where a careless message might print what
    // it has read.
    WriteFile("cert/short", seed.substr(0, 15));
    MagicSingleton<Log>::GetInstance()->LogInit(cwd.Dir().string(), true, "trace");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string phrase;
    {
        // Walks through the calls that handle the seed or the phrase, with failures among them,
        // and destroys the manager while output is still being captured.
        AccountManager m;
        m.GetMnemonic(addr, phrase);
        m.ImportMnemonic(phrase);
        m.PrintAllAccount();
        m.SavePrivateKeyToFile(addr);
        m.SavePrivateKeyToFile("nothing");
    }
    std::string shown = testing::internal::GetCapturedStdout();
    shown += testing::internal::GetCapturedStderr();
    // Closed before the log files are read, so that everything logged has reached them.
    MagicSingleton<Log>::GetInstance()->LogDeinit();
    for (const auto& f : fs::directory_iterator(cwd.Dir()))
    {
        if (f.path().extension() == ".log")
        {
            shown += ReadFile(f.path().string());
        }
    }
    // These two lines prove that log and console text was really collected; on an empty text the
    // searches below would pass without meaning anything.
    EXPECT_NE(shown.find("BIO_read err"), std::string::npos);
    EXPECT_NE(shown.find("0x" + addr + " [default]"), std::string::npos);
    // An empty string is found in any text, so an empty phrase would make the search below fail
    // with a misleading reason.
    ASSERT_FALSE(phrase.empty());
    // The seed is looked for raw and in hex, and the phrase both whole and as its first few words,
    // up to the first blank at or after position 20, so a partly printed phrase is caught as well.
    const std::string secrets[] = {seed, TestToHex(seed), phrase, phrase.substr(0, phrase.find(' ', 20))};
    for (const auto& secret : secrets)
    {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
}
