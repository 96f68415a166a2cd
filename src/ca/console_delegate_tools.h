#ifndef ZOR_CA_CONSOLE_DELEGATE_TOOLS_H
#define ZOR_CA_CONSOLE_DELEGATE_TOOLS_H

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "db/db_api.h"
#include "net/node.h"

// Test-console tools around verify nodes: many of the node's accounts invest in one
// target, and the qualified verify nodes of the node map are listed in a file. They
// are reached only from the console (main thread); the investments spend the node's
// coins.

// What the tools reach; Default() is the node's own services. A test replaces them.
struct DelegateToolServices
{
    // The node's account addresses, default one included (AccountManager order).
    std::function<void(std::vector<std::string>&)> accounts;
    // The staking addresses of the store (DBReader::GetStakeAddress).
    std::function<DBStatus(std::vector<std::string>&)> stakeAddresses;
    // 0 when the address qualifies as a verify node (CheckVerifyNodeQualification).
    std::function<int(const std::string&)> qualification;
    // One investment of `amount` (coin text) from `from` in `to`, synchronous.
    std::function<void(const std::string& from, const std::string& to, const std::string& amount)> invest;
    // The node map, all records in address order.
    std::function<std::vector<Node>()> nodes;

    static DelegateToolServices Default();
};

// Results of TestManToOneDelegate: 0 done; one code per failed check.
inline constexpr int kDelegateInputEnded = -1;
inline constexpr int kDelegateBadCount = -2;
inline constexpr int kDelegateTooFewAccounts = -3;
inline constexpr int kDelegateBadAddress = -4;
inline constexpr int kDelegateBadAmount = -5;
inline constexpr int kDelegateNoStakeList = -6;

// Asks a count n, a target address and an amount; walks the accounts from the first
// until n have invested in the target, skipping (and counting) the qualified verify
// nodes among them and skipping invalid addresses; prints "testNum: " and the count
// of qualified accounts skipped.
int TestManToOneDelegate(std::istream& in, std::ostream& out, const DelegateToolServices& services);
void TestManToOneDelegate();

// The verify-node file of the console.
inline constexpr const char* kVerifyNodeFile = "verify_node.txt";
inline constexpr int kVerifyNodeFileFailed = -1;

// Writes the qualified nodes of the node map to `path` (replacing it) between two
// rules, followed by their count. 0 written; kVerifyNodeFileFailed when the file
// cannot be opened ("Open file failed!" on `out`).
int PrintVerifyNode(const std::string& path, std::ostream& out, const DelegateToolServices& services);
void PrintVerifyNode();

#endif
