/*
 * Decides who may read diagnostics, from two sets filled out of a JSON section. FromJson gathers
 * both lists through ReadList into a local object, checks the entries and hands the result over
 * only when everything passed, so a rejected section leaves the caller's earlier lists in force.
 * AllowsClient and AllowsNode are then lookups on exact text, with loopback addresses let through
 * before the client set is consulted.
 */
#include "common/diagnostics_allow.h"

#include <array>
#include <string_view>

#include "utils/dotted_quad.h"

namespace
{
constexpr size_t kNodeIdLength = 40;

bool IsNodeId(const std::string& text)
{
    if (text.size() != kNodeIdLength)
    {
        return false;
    }
    for (const char c : text)
    {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
        {
            return false;
        }
    }
    return true;
}

// The texts of one member, or a code.
int ReadList(const nlohmann::json& section, const char* key, std::set<std::string>& out)
{
    // A missing member is no error: the set stays empty, so either list can be left out.
    if (!section.contains(key))
    {
        return 0;
    }
    const auto& list = section.at(key);
    if (!list.is_array())
    {
        return -2;
    }
    // The cap counts array elements before duplicates collapse in the set.
    if (list.size() > DiagnosticsAllow::kMaxEntries)
    {
        return -3;
    }
    for (const auto& item : list)
    {
        if (!item.is_string())
        {
            return -2;
        }
        out.insert(item.get<std::string>());
    }
    return 0;
}
}  // namespace

bool DiagnosticsAllow::AllowsClient(const std::string& ip) const
{
    if (ip == "::1" || (ip.compare(0, 4, "127.") == 0 && IsDottedQuadAddress(ip)) || ip.compare(0, 11, "::ffff:127.") == 0)
    {
        return true;
    }
    return clients.count(ip) != 0;
}

bool DiagnosticsAllow::AllowsNode(const std::string& nodeId) const
{
    return !nodeId.empty() && nodes.count(nodeId) != 0;
}

int DiagnosticsAllow::FromJson(const nlohmann::json& section, DiagnosticsAllow& out)
{
    if (!section.is_object())
    {
        return -1;
    }
    DiagnosticsAllow read;
    if (int ret = ReadList(section, "clients", read.clients); ret != 0)
    {
        return ret;
    }
    if (int ret = ReadList(section, "nodes", read.nodes); ret != 0)
    {
        return ret;
    }
    for (const auto& client : read.clients)
    {
        if (!IsDottedQuadAddress(client))
        {
            return -4;
        }
    }
    std::set<std::string> nodes;
    for (const auto& node : read.nodes)
    {
        // Ids are stored bare: "0x" plus 40 digits is 42 characters long and is cut to the 40 that
        // IsNodeId wants. Letter case is kept, so AllowsNode matches case-sensitively.
        const std::string id = node.compare(0, 2, "0x") == 0 ? node.substr(2) : node;
        if (!IsNodeId(id))
        {
            return -5;
        }
        nodes.insert(id);
    }
    read.nodes = std::move(nodes);
    out = std::move(read);
    return 0;
}
