// The stateless rules of a received transaction.
#include <gtest/gtest.h>

#include "tx_fixture.h"

using namespace txtest;
namespace gca = global::ca;

class TxVerify : public ::testing::Test
{
protected:
    DevAccountsHeld _accounts{4};
    ScratchStore _store{1};

    std::string A() const { return _accounts.Node(0); }
    std::string B() const { return _accounts.Node(1); }
    std::string Issuer() const { return _accounts.Node(2); }
    std::string Inv(size_t i) const { return _accounts.Investor(i); }

    // One valid transaction per kind.
    std::vector<std::pair<std::string, CTransaction>> AllKinds() const
    {
        return {
            {"transfer", Finish(TransferDraft(A(), B(), Issuer()))},
            {"stake", Finish(StakeDraft(A()))},
            {"unstake", Finish(UnstakeDraft(A()))},
            {"invest", Finish(InvestDraft(Inv(0), A()))},
            {"disinvest", Finish(DisinvestDraft(Inv(0), A()))},
            {"multi-sign", Finish(MultiSignDraft(A(), Inv(1), {Inv(2), Inv(3)}, 2))},
            {"bonus", Finish(BonusDraft(A(), {Inv(0), Inv(1)}))},
            {"deploy", Finish(DeployDraft(A(), Issuer()))},
            {"call", Finish(CallDraft(A(), B(), Inv(3), Issuer()))},
        };
    }
};

TEST_F(TxVerify, OneValidSignedTransactionOfEachKindPasses)
{
    for (const auto& [name, tx] : AllKinds())
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(ca_algorithm::MemVerifyTransactionTx(tx), 0);
    }
}
