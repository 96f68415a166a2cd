#ifndef ZOR_TESTS_CA_RING_FIXTURE_H
#define ZOR_TESTS_CA_RING_FIXTURE_H

// Node lists for the VRF ring choices: node i has a 40-digit address, so address
// order is index order.

#include <cstdio>
#include <string>
#include <vector>

#include "net/node.h"

namespace ringtest
{
inline std::string Addr(int i)
{
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%040d", i);
    return buf;
}

inline std::vector<Node> Ring(int n)
{
    std::vector<Node> nodes;
    for (int i = 0; i < n; ++i)
    {
        nodes.emplace_back(Addr(i));
    }
    return nodes;
}
}  // namespace ringtest

#endif
