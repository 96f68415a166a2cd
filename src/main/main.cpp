#include "main/main.h"

#include <cstdlib>
#include <iostream>

#include "common/config.h"
#include "common/global.h"
#include "db/db_init.h"
#include "db/genesis_check.h"
#include "include/logging.h"
#include "utils/account_manager.h"
#include "utils/time_util.h"

bool InitConfig()
{
    bool ok = false;
    MagicSingleton<Config>::GetInstance(ok);
    if (!ok)
    {
        ERRORLOG("Failed to initialize config!");
        std::cout << "Failed to initialize log!" << std::endl;
    }
    return ok;
}

bool InitLog()
{
    Config::Log log;
    MagicSingleton<Config>::GetInstance()->GetLog(log);
    if (!MagicSingleton<Log>::GetInstance()->LogInit(log.path, log.console, log.level))
    {
        ERRORLOG("Failed to initialize log!");
        std::cout << "Failed to initialize log!" << std::endl;
        return false;
    }
    return true;
}

bool InitAccount()
{
    // The manager loads or creates the accounts when it is built; it reports the one
    // case that stops start-up (no usable key directory) through the flag.
    bool ok = false;
    MagicSingleton<AccountManager>::GetInstance(ok);
    if (!ok)
    {
        ERRORLOG("Failed to initialize certification!");
        std::cout << "Failed to initialize certification!" << std::endl;
        return false;
    }
    return true;
}

bool Init()
{
    srand(static_cast<unsigned int>(MagicSingleton<TimeUtil>::GetInstance()->GetUTCTimestamp()));
    if (!InitConfig() || !InitLog() || !InitAccount())
    {
        return false;
    }
    if (InitRocksDb() != 0)
    {
        ERRORLOG("Failed to initialize database!");
        std::cout << "Failed to initialize database!" << std::endl;
        return false;
    }
    return true;
}

bool Check()
{
    return CheckGenesisBlock();
}
