#ifndef ZOR_API_PEER_ENTRY_H
#define ZOR_API_PEER_ENTRY_H

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class Node;

// The peer entries of "/GetPeerList": a node's line of the node-list text
// (Node::InfoStr) read back into twelve texts. An entry is
//   ip(A) port(N) ip_l(A) port_l(N) kind(N) fd(N) addr(0xH) pulse(N) height( N )
//   name(T) version(N_N.N.N_L) logo(T)
// with A a dotted IPv4 address (digits only), N decimal digits, H hex digits, L one of
// p, t, d, T any text without ")", and any white space (at least one) between the
// fields, none required inside "height( N )". The line is read by hand, left to right,
// never by a regular-expression engine, and every field has a length bound: names and
// logos may come from peers, and a longer field makes the entry unrecognised.
// Pure functions: any number of threads at once.

// Bounds of one field of an entry, in bytes.
inline constexpr size_t kPeerEntryMaxDigits = 20;
inline constexpr size_t kPeerEntryMaxAddress = 128;
inline constexpr size_t kPeerEntryMaxName = 45;
inline constexpr size_t kPeerEntryMaxVersion = 64;
inline constexpr size_t kPeerEntryMaxLogo = 512;

// Every entry of the text, whole, in order of position; the search goes on after the
// end of each entry and drops the text between them.
std::vector<std::string> splitString(const std::string& text);

// The peer object of the first entry of the text: "ip", "port", "ip_l", "port_l",
// "kind", "fd", "addr" ("0x" + the hex digits), "pulse", "height", "name", "version"
// and "logo" (Base64 of the logo text), all JSON strings; JSON null when the text
// holds no entry.
nlohmann::json parseEntry(const std::string& entry);

// The peer object of the node's own line, read only from its start, so that nothing a
// peer wrote into its name or logo can pass for another entry; null when the line is
// not recognised (no open socket, a name or logo with ")", an odd version text, a
// field beyond its bound).
nlohmann::json PeerObject(const Node& node);

#endif
