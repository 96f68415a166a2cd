#ifndef ZOR_COMMON_DIAGNOSTICS_ALLOW_H
#define ZOR_COMMON_DIAGNOSTICS_ALLOW_H

#include <cstddef>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

// Who may ask this node for its diagnostics: the host and process reports over HTTP
// and from peers, and the log file answers. config.json may hold, optionally,
//   "diagnostics": {"clients": ["198.18.0.254"], "nodes": ["<40 hex digits>"]}
// Loopback clients are always allowed; without the section no peer is. Plain value;
// a filled one is read-only and may be read by any number of threads.
struct DiagnosticsAllow
{
    // Entries each list may hold.
    static constexpr size_t kMaxEntries = 256;
    static constexpr const char* kKey = "diagnostics";

    std::set<std::string> clients;
    std::set<std::string> nodes;

    // True for a loopback address (127.0.0.0/8, "::1") or a listed one.
    bool AllowsClient(const std::string& ip) const;
    // True for a listed node id (a leading "0x" of the id is not part of it).
    bool AllowsNode(const std::string& nodeId) const;

    // Reads the section (`section` is the value under kKey). 0; -1 not an object; -2 a
    // member is not a list of texts; -3 a list over kMaxEntries; -4 a client that is no
    // dotted IPv4 address; -5 a node that is not 40 hexadecimal digits. `out` is only
    // changed on success.
    static int FromJson(const nlohmann::json& section, DiagnosticsAllow& out);
};

#endif
