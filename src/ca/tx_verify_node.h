#ifndef ZOR_CA_TX_VERIFY_NODE_H
#define ZOR_CA_TX_VERIFY_NODE_H

#include <cstdint>
#include <string>

#include "common/global.h"

// The one test of a signing and verifying node: enough node stake and enough stake
// plus investment received, with thresholds by the chain top. Amounts in units of
// 10^-8 coin. Both calls keep no state and open their own DBReader: any thread.

// Chain top 0 (only the genesis block).
inline constexpr uint64_t kVerifyNodeMinStakeAtGenesis = 200000000000ULL;           // 2 000 coins
inline constexpr uint64_t kVerifyNodeMinStakeAndInvestAtGenesis = 2500000000000ULL;  // 25 000 coins
// Chain top above 0.
inline constexpr uint64_t kVerifyNodeMinStake = 2000000000000ULL;              // 20 000 coins
inline constexpr uint64_t kVerifyNodeMinStakeAndInvest = 52000000000000ULL;    // 520 000 coins

// Totals the "VirtualStake" outputs of the stake transactions listed for `address`.
// With StakeType::Net only stakes whose data says TxInfo.StakeType "Net" count.
// 0 with the total in `stake`; -1 when the stake list cannot be read (`stake` then
// untouched). A listed stake that is not stored, does not parse or whose data is
// not JSON with a text StakeType is skipped (the last two logged); never throws.
int SearchStake(const std::string& address, uint64_t& stake, global::ca::StakeType stakeType);

// 0 when `address` qualifies. -1 no stake list ("{} No pledge"); -2 chain top
// unreadable or node stake below the minimum; -3 invested total unreadable; -4 stake
// plus invested total below the minimum. An amount equal to a minimum passes.
int CheckVerifyNodeQualification(const std::string& address);

#endif
