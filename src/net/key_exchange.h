#ifndef ZOR_NET_KEY_EXCHANGE_H
#define ZOR_NET_KEY_EXCHANGE_H

#include <cstdint>
#include <memory>

#include "net/msg_data.h"
#include "net/peer_node.h"

#include "key_exchange.pb.h"

// The connection key exchange over the key store of KeyExchangeManager. The end that
// opened a connection asks, the accepting end answers; the key is stored under the
// connection's socket.
namespace key_exchange
{
// How long the asking end waits for the answer.
inline constexpr uint32_t kKeyExchangeWaitSeconds = 5;

// Asking end: opens the connection to `node` (the record gets its socket and local
// port), runs the exchange and stores the key under the socket. Blocks for at most
// kKeyExchangeWaitSeconds. 0 when the key is stored. Failures: -1 no connection could
// be made (also when the record is already in the node map: there is no connection to
// run the exchange on), -2 own key pair, -3 own salt, -4 wait not opened, -5 answerer not
// registered, -6 no answer in time, -7 more than one answer, -8 answer unreadable, -9
// answer's key lengths wrong, -10 key derivation failed, -11 the connection closed before
// the key was stored. Every failure after -1 closes
// the connection it opened and leaves `node.fd` at -1. Any thread; several exchanges
// with different peers may run at once.
int SendKeyExchangeReq(Node& node);

// Answering end: derives the key from the request, stores it under the delivering
// socket (replacing any record there) and answers in a plain envelope. 0 when answered;
// -1 the request's key or salt has the wrong length, -2 no key could be derived, -3 the
// connection closed meanwhile: nothing is stored or answered then.
int HandleKeyExchangeReq(const std::shared_ptr<KeyExchangeRequest>& req, const MsgData& from);
}  // namespace key_exchange

#endif
