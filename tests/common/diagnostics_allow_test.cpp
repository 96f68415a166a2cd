// The operator's allow-list of diagnostics clients and nodes read from config.json.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/diagnostics_allow.h"

TEST(DiagnosticsAllowList, AbsentListAllowsLoopbackClientsOnly)
{
    const DiagnosticsAllow none;
    for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1"})
    {
        EXPECT_TRUE(none.AllowsClient(ip)) << ip;
    }
    for (const char* ip : {"198.18.0.254", "", "127.0.0", "127.0.0.1x", "128.0.0.1"})
    {
        EXPECT_FALSE(none.AllowsClient(ip)) << ip;
    }
    // Nodes have no counterpart to the loopback exception: without a list none is allowed.
    EXPECT_FALSE(none.AllowsNode(std::string(40, 'a')));
    EXPECT_FALSE(none.AllowsNode(""));
}

TEST(DiagnosticsAllowList, SectionsAndTheirRefusals)
{
    const std::string node(40, 'b');
    struct Row
    {
        nlohmann::json section;
        int code;
    };
    // The codes separate the refusals: -1 not an object, -2 not a list of strings, -3 too many
    // entries, -4 not a numeric address, -5 not 40 hex digits. An empty object is accepted.
    const std::vector<Row> rows = {
        {{{"clients", {"198.18.0.254"}}, {"nodes", {"0x" + node}}}, 0},
        {nlohmann::json::object(), 0},
        {nlohmann::json::array(), -1},
        {"text", -1},
        {{{"clients", "198.18.0.254"}}, -2},
        {{{"nodes", {1, 2}}}, -2},
        {{{"clients", std::vector<std::string>(DiagnosticsAllow::kMaxEntries + 1, "10.0.0.1")}}, -3},
        {{{"clients", {"198.18.0.256"}}}, -4},
        {{{"clients", {"host.example"}}}, -4},
        {{{"nodes", {std::string(39, 'b')}}}, -5},
        {{{"nodes", {std::string(40, 'g')}}}, -5},
    };
    for (const auto& row : rows)
    {
        DiagnosticsAllow allow;
        // A marker from an earlier list. Success must replace it, even with an empty section, so
        // its count falls to 0.
        allow.clients.insert("kept");
        EXPECT_EQ(DiagnosticsAllow::FromJson(row.section, allow), row.code) << row.section.dump();
        // A refused section leaves the list as it was.
        EXPECT_EQ(allow.clients.count("kept"), row.code == 0 ? 0u : 1u) << row.section.dump();
    }
    DiagnosticsAllow allow;
    ASSERT_EQ(DiagnosticsAllow::FromJson(rows[0].section, allow), 0);
    EXPECT_TRUE(allow.AllowsClient("198.18.0.254"));
    EXPECT_TRUE(allow.AllowsClient("127.0.0.1"));
    EXPECT_FALSE(allow.AllowsClient("198.18.0.253"));
    EXPECT_TRUE(allow.AllowsNode(node));
    // The "0x" in the section is stripped when stored, and a lookup must use the bare 40 digits.
    EXPECT_FALSE(allow.AllowsNode("0x" + node));
    EXPECT_FALSE(allow.AllowsNode(std::string(40, 'c')));
}
