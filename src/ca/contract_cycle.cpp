#include "ca/contract_cycle.h"

bool isLast3SecondsOfCycle(uint64_t time)
{
    // A minute holds a whole number of 10 s steps, so the second of the minute and
    // the second since the epoch agree modulo 10.
    const uint64_t second = (time / kContractSecondUs) % 10;
    return second == 8 || second == 9;
}

