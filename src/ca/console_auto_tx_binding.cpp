// AutoTx bound to the node's cycling transfer generator. Kept apart from the tools so
// that they (and their tests) do not pull the generator in.
#include <atomic>
#include <iostream>

#include "ca/console_cycle_transfers.h"
#include "ca/console_test_builders.h"
#include "utils/magic_singleton.h"

AutoTxServices AutoTxServices::Default()
{
    AutoTxServices s;
    s.generatorRuns = [] { return bIsCreateTx.load(); };
    s.setStop = [](bool stop) { bStopTx = stop; };
    s.printAccounts = [] { MagicSingleton<AccountManager>::GetInstance()->PrintAllAccount(); };
    s.accounts = [](std::vector<std::string>& list) {
        MagicSingleton<AccountManager>::GetInstance()->GetAccountList(list);
    };
    s.generator = [](const std::vector<std::string>& accounts, const int& pause) { TestCreateTx(accounts, pause); };
    return s;
}

void AutoTx()
{
    AutoTx(std::cin, std::cout, AutoTxServices::Default());
}
