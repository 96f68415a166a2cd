// The peer entries of "/GetPeerList": the node-list line read back without a regular
// expression, with bounds on what a peer chose.
#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/peer_entry.h"
#include "net/node.h"
#include "net/peer_node.h"
#include "utils/base64.h"
#include "utils/magic_singleton.h"

namespace
{
// Builds a node whose line is recognised. The tests below start from it and change single fields,
// so a refusal can be put down to that change.
Node Peer(const std::string& addr)
{
    Node node(addr);
    node.publicIp = inet_addr("198.18.0.7");
    node.publicPort = 41516;
    node.listenIp = inet_addr("10.1.2.3");
    node.listenPort = 41516;
    node.connKind = static_cast<ConnKind>(1);
    node.fd = 12;
    node.pulse = 3;
    node.height = 42;
    node.name = "node seven";
    // The recognised form ends in "_p"; the refusal cases below drop that ending or change its
    // letter.
    node.version = "1_3.4.1_p";
    node.logo = "data:logo";
    return node;
}
}  // namespace

TEST(PeerEntry, AWellFormedLineGivesTheTwelveTexts)
{
    const Node node = Peer("ab12cd");
    // Each value is a text, numbers included. The address gains a "0x" prefix and the logo is
    // given in Base64, while the name stays as it is.
    const nlohmann::json expected = {{"ip", "198.18.0.7"},   {"port", "41516"},   {"ip_l", "10.1.2.3"},
                                     {"port_l", "41516"},    {"kind", "1"},       {"fd", "12"},
                                     {"addr", "0xab12cd"},   {"pulse", "3"},      {"height", "42"},
                                     {"name", "node seven"}, {"version", "1_3.4.1_p"},
                                     {"logo", Base64Encode("data:logo")}};
    EXPECT_EQ(PeerObject(node), expected);
    // The direct route from the node and the route through its printed line must give the same
    // object.
    EXPECT_EQ(parseEntry(node.InfoStr()), expected);
    // The empty name and logo are allowed.
    Node bare = node;
    bare.name.clear();
    bare.logo.clear();
    EXPECT_EQ(PeerObject(bare)["name"], "");
    EXPECT_EQ(PeerObject(bare)["logo"], "");
}

TEST(PeerEntry, LinesThatAreNotRecognised)
{
    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(Node&);
    };
    // The version case puts kPeerEntryMaxVersion digits before eight more characters, so it passes
    // its bound by eight. The name and logo cases pass theirs by one.
    const std::vector<Case> cases = {
        {"no socket", [](Node& n) { n.fd = Node::kNoSocket; }},
        {"name with a parenthesis", [](Node& n) { n.name = "a)b"; }},
        {"version without its letter", [](Node& n) { n.version = "1_3.4.1"; }},
        {"version with another letter", [](Node& n) { n.version = "1_3.4.1_x"; }},
        {"name beyond its bound", [](Node& n) { n.name = std::string(kPeerEntryMaxName + 1, 'n'); }},
        {"logo beyond its bound", [](Node& n) { n.logo = std::string(kPeerEntryMaxLogo + 1, 'l'); }},
        {"version beyond its bound", [](Node& n) { n.version = std::string(kPeerEntryMaxVersion, '1') + "_3.4.1_p"; }},
        {"address without hex digits", [](Node& n) { n.address = "xyz"; }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh node for each case keeps one change from hiding the effect of the next.
        Node node = Peer("ab12");
        c.change(node);
        // A null object is how both functions report a line they do not recognise.
        EXPECT_TRUE(PeerObject(node).is_null());
        EXPECT_TRUE(parseEntry(node.InfoStr()).is_null());
    }
    // At the bounds they still pass.
    Node full = Peer("ab12");
    full.name = std::string(kPeerEntryMaxName, 'n');
    full.logo = std::string(kPeerEntryMaxLogo, 'l');
    // Together with the cases one character longer above, this fixes both bounds as inclusive.
    EXPECT_FALSE(PeerObject(full).is_null());
}

TEST(PeerEntry, ALogoIsCutAtItsFirstParenthesis)
{
    Node node = Peer("ab12");
    // The parenthesis closes a field in the printed line. In a name it makes the line
    // unrecognised, but in the logo it only ends the value early.
    node.logo = "left)right";
    EXPECT_EQ(PeerObject(node)["logo"], Base64Encode("left"));
}

TEST(PeerEntry, TheNodeListTextSplitsIntoTheRecognisedEntries)
{
    Node a = Peer("aa");
    Node b = Peer("bb");
    // Without a socket the middle node gives no recognised entry, so three nodes come back as two
    // entries in their original order.
    b.fd = Node::kNoSocket;
    Node c = Peer("cc");
    const std::string text = MagicSingleton<PeerNode>::GetInstance()->NodelistInfo({a, b, c});
    const auto entries = splitString(text);
    // ASSERT stops the test here, because the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(parseEntry(entries[0]), PeerObject(a));
    EXPECT_EQ(parseEntry(entries[1]), PeerObject(c));
    EXPECT_TRUE(parseEntry("no entry here").is_null());
}

TEST(PeerEntry, APeersOwnTextCannotPassForAnotherEntry)
{
    // A peer whose own line is not recognised (odd version) carries a whole forged
    // entry in its logo; a search over the joined text would find it.
    Node liar = Peer("11");
    // This makes the liar's own line unrecognised, so an entry found in the text can only come
    // from the logo.
    liar.version = "odd";
    const std::string forged = Peer("66").InfoStr();
    // The liar's line writes its own closing parenthesis and newline after the logo. Those
    // complete the forged entry, which is why they are cut off here.
    liar.logo = forged.substr(2, forged.size() - 4);  // without the last ")" and newline
    const std::string joined = liar.InfoStr();
    ASSERT_EQ(splitString(joined).size(), 1u);
    // Searching the text does find the forged peer; the check on PeerObject below shows that
    // reading by node does not.
    EXPECT_EQ(parseEntry(joined)["addr"], "0x66");
    // Read from the start of its own line, the liar's record shows nothing.
    EXPECT_TRUE(PeerObject(liar).is_null());
}

TEST(PeerEntry, ALongTextWithoutEntriesIsReadInLinearTime)
{
    std::string text;
    while (text.size() < (1u << 20))
    {
        // Each piece starts like an entry and breaks off inside the name, so a reader that scanned
        // on to the end from every start would need time growing with the square of the length.
        // About 38,800 pieces of 27 characters fill the megabyte.
        text += "ip(1.2.3.4)  port(5)  name(";
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(splitString(text).empty());
    // The limit is generous for one pass over 1 MiB, so a slow machine should not fail it. The
    // steady clock is not moved by changes of the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}
