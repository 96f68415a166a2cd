/*
 * Exercises the deployment of one fixed contract code, first for a single deployer and then for
 * every own account with a pause in between. A deployment checks the address, finds the height,
 * reads the code, picks the contract address, builds the transaction and ships it when the builder
 * chose VRF issuing. Each step depends on the one before, and a failure ends the deployment with
 * its own code. The fake services supply each step's answer and record builds, shipped messages
 * and sleeps, so the tests can see how far a run got.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "../utils/temp_cwd.h"
#include "ca/console_deploy_generator.h"
#include "common/global.h"

namespace
{
using AgentType = TxHelper::vrfAgentType;

// The deploy services over fakes: what was built and handed over is recorded.
struct Deployer
{
    std::set<std::string> valid{"A", "B", "C"};
    int heightCode = 0;
    int readCode = 0;
    std::string code = "6080";
    // Without a value no contract address can be had; otherwise the deployer is appended, so a
    // test sees for whom it was asked.
    std::optional<std::string> contract = "c0ffee";
    int buildCode = 0;
    // The issuing choice the fake builder reports back, which decides whether the message is
    // shipped.
    AgentType type = AgentType::Vrf;
    int shipCode = 0;
    // Deliberately out of order, so that sorting by address becomes visible.
    std::vector<std::string> accounts{"C", "A", "B"};

    struct Build
    {
        uint64_t height;
        std::string code, from, contract, info;
        // The trailing underscore is needed because unsigned is a keyword.
        bool findUtxo, unsigned_;
    };
    std::vector<Build> builds;
    std::vector<ContractTxMsgReq> shipped;
    std::vector<uint64_t> sleeps;

    DeployGeneratorServices Services()
    {
        DeployGeneratorServices s;
        s.isValidAddress = [this](const std::string& a) { return valid.count(a) > 0; };
        s.contract.discoverHeight = [this](uint64_t& h) {
            h = 20;
            return heightCode;
        };
        s.readCode = [this](std::string& out, std::ostream&) {
            out = code;
            return readCode;
        };
        s.contract.latestContractAddress = [this](const std::string& deployer) {
            return contract ? std::optional<std::string>(*contract + "-" + deployer) : std::nullopt;
        };
        s.contract.createDeploy = [this](uint64_t height, CTransaction& tx, std::vector<std::string>& touched,
                                         AgentType& t, Vrf& vrf, std::string& c, const std::string& from,
                                         const std::string& contractAddress, const std::string& info, bool findUtxo,
                                         bool isUnsigned) {
            // Recorded before the result is returned, so a refused build still counts as one
            // attempt.
            builds.push_back({height, c, from, contractAddress, info, findUtxo, isUnsigned});
            tx.set_hash("deploy-" + from);
            // In reverse alphabetical order, so a sorted list in the message would be noticed.
            touched = {"t2", "t1"};
            t = type;
            vrf.mutable_vrfdata()->set_hash("proof");
            return buildCode;
        };
        s.contract.ship = [this](const std::shared_ptr<ContractTxMsgReq>& req, const CTransaction&) {
            // The message itself is copied, so the record does not change if the caller goes on
            // using the shared one.
            shipped.push_back(*req);
            return shipCode;
        };
        s.accounts = [this] { return accounts; };
        s.sleepSeconds = [this](uint64_t seconds) { sleeps.push_back(seconds); };
        return s;
    }

    int Deploy(const std::string& from, std::string& shown)
    {
        std::ostringstream out;
        const int ret = HandleMultiDeployContract(from, out, Services());
        shown = out.str();
        return ret;
    }
};
}  // namespace

TEST(DeployGenerator, VrfChosenDeploymentIsBuiltSignedAndHandedOver)
{
    Deployer d;
    // An unusual code, to show that the result of shipping is passed through to both the return
    // value and the printed line.
    d.shipCode = 7;
    std::string shown;
    EXPECT_EQ(d.Deploy("A", shown), 7);
    EXPECT_EQ(shown, "Transaction result : 7\n");
    ASSERT_EQ(d.builds.size(), 1u);
    const auto& b = d.builds[0];
    // The transaction is built for the height after the discovered one, 20 + 1, while the message
    // further down carries 20 as the node height.
    EXPECT_EQ(b.height, 21u);
    EXPECT_EQ(b.code, "6080");
    EXPECT_EQ(b.from, "A");
    EXPECT_EQ(b.contract, "c0ffee-A");
    EXPECT_EQ(b.info, "");
    EXPECT_FALSE(b.findUtxo);
    EXPECT_FALSE(b.unsigned_);

    ASSERT_EQ(d.shipped.size(), 1u);
    const ContractTxMsgReq& req = d.shipped[0];
    EXPECT_EQ(req.version(), kNodeVersion);
    EXPECT_EQ(req.txmsgreq().version(), kNodeVersion);
    const TxMsgInfo& info = req.txmsgreq().txmsginfo();
    EXPECT_EQ(info.type(), 0u);
    EXPECT_EQ(info.nodeheight(), 20u);
    // The transaction travels as serialised bytes, so it is parsed back to check that the built
    // one was sent.
    CTransaction tx;
    ASSERT_TRUE(tx.ParseFromString(info.tx()));
    EXPECT_EQ(tx.hash(), "deploy-A");
    ASSERT_EQ(info.contractstoragelist_size(), 2);
    EXPECT_EQ(info.contractstoragelist(0), "t2");
    EXPECT_EQ(info.contractstoragelist(1), "t1");
    EXPECT_EQ(req.txmsgreq().vrfinfo().vrfdata().hash(), "proof");
}

TEST(DeployGenerator, OtherIssuingChoiceSendsNothing)
{
    // The transaction is still built and the result is 0, but with these choices nothing is handed
    // over.
    for (const AgentType type : {AgentType::Default, AgentType::Local})
    {
        Deployer d;
        d.type = type;
        std::string shown;
        EXPECT_EQ(d.Deploy("B", shown), 0);
        EXPECT_EQ(shown, "Transaction result : 0\n");
        EXPECT_EQ(d.builds.size(), 1u);
        EXPECT_TRUE(d.shipped.empty());
    }
}

TEST(DeployGenerator, EachFailedStepStopsBeforeTheNext)
{
    struct Case
    {
        const char* name;
        std::function<void(Deployer&)> breakIt;
        int code;
        std::string shown;
        // Tells how far the run got: the builder is reached just when all earlier steps succeeded.
        size_t builds;
    };
    // A reader that fails still leaves code behind, and one that succeeds may leave none; both end
    // with the same code. Just the invalid address gives the operator a message, since the other
    // failures end before the result line.
    const std::vector<Case> cases = {
        {"invalid deployer", [](Deployer& d) { d.valid.clear(); }, kMultiDeployBadAddress, "Input addr error!\n", 0},
        {"no height", [](Deployer& d) { d.heightCode = -3; }, kMultiDeployNoHeight, "", 0},
        {"reader failed", [](Deployer& d) { d.readCode = -2; }, kMultiDeployNoCode, "", 0},
        {"empty code", [](Deployer& d) { d.code.clear(); }, kMultiDeployNoCode, "", 0},
        {"no contract address", [](Deployer& d) { d.contract.reset(); }, kMultiDeployNoContractAddress, "", 0},
        {"builder refused", [](Deployer& d) { d.buildCode = -1; }, kMultiDeployNotBuilt, "", 1},
    };
    for (const auto& c : cases)
    {
        Deployer d;
        c.breakIt(d);
        std::string shown;
        EXPECT_EQ(d.Deploy("A", shown), c.code) << c.name;
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_EQ(d.builds.size(), c.builds) << c.name;
        EXPECT_TRUE(d.shipped.empty()) << c.name;
    }
}

TEST(DeployGenerator, DefaultCodeFileUnderTheWorkingDirectory)
{
    TempCwd cwd;
    Deployer d;
    DeployGeneratorServices s = d.Services();
    // The real reader replaces the fake one while all other steps stay faked, so the file is the
    // one thing that can fail here.
    s.readCode = DeployGeneratorServices::Default().readCode;
    std::ostringstream missing;
    EXPECT_EQ(HandleMultiDeployContract("A", missing, s), kMultiDeployNoCode);
    EXPECT_EQ(missing.str(), "");
    EXPECT_TRUE(d.builds.empty());

    // The reader looks for contract/contract relative to the working directory. The same services
    // succeed once the file exists, so it is read anew for each deployment.
    std::filesystem::create_directory("contract");
    WriteFile("contract/contract", "60806040");
    std::ostringstream present;
    EXPECT_EQ(HandleMultiDeployContract("A", present, s), 0);
    ASSERT_EQ(d.builds.size(), 1u);
    EXPECT_EQ(d.builds[0].code, "60806040");
}

TEST(DeployGenerator, DeploysFromEveryAccountInAddressOrderWithThePause)
{
    Deployer d;
    std::istringstream in("3\n");
    std::ostringstream out;
    EXPECT_EQ(CreateAutomaticDeployContract(in, out, d.Services()), 0);
    // The prompt has 29 characters with its newline; the result lines of the deployments follow
    // it.
    EXPECT_EQ(out.str().substr(0, 29), "please input time seconds >:\n");
    std::vector<std::string> from;
    for (const auto& b : d.builds)
    {
        from.push_back(b.from);
    }
    // The accounts come as C, A, B and are deployed from in sorted order.
    EXPECT_EQ(from, (std::vector<std::string>{"A", "B", "C"}));
    // Three sleeps for three accounts mean that the pause also follows the last deployment.
    EXPECT_EQ(d.sleeps, (std::vector<uint64_t>{3, 3, 3}));
}

TEST(DeployGenerator, PauseAnswers)
{
    // Whole seconds from 0 to 86400 are accepted, both ends included. Signs are refused even for a
    // positive number, and the 20-digit value is too large for 64 bits, so it must be refused and
    // not wrapped into the range.
    const std::pair<const char*, bool> cases[] = {
        {"0", true}, {"86400", true}, {"86401", false}, {"-1", false}, {"+2", false}, {"1.5", false},
        {"abc", false}, {"", false}, {"99999999999999999999", false},
    };
    for (const auto& [answer, accepted] : cases)
    {
        Deployer d;
        std::istringstream in(answer);
        std::ostringstream out;
        EXPECT_EQ(CreateAutomaticDeployContract(in, out, d.Services()), accepted ? 0 : kDeployGeneratorBadPause)
            << answer;
        // A refused answer ends the tool before the first deployment, while an accepted one
        // deploys from all three accounts.
        EXPECT_EQ(d.builds.size(), accepted ? 3u : 0u) << answer;
    }
}
