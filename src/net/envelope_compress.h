#ifndef ZOR_NET_ENVELOPE_COMPRESS_H
#define ZOR_NET_ENVELOPE_COMPRESS_H

#include <string>
#include <string_view>
#include <utility>

// The compression rule of the envelope's data. Pure: any thread may call these.

// With compress 0 answers body and 0. Otherwise deflates body (zlib, default level)
// whatever its size: a compressed form that is longer than body gives body and 0,
// one as long or shorter gives that form and the compress value asked for. The
// answer's second member is the envelope's compress field. body is taken by value
// and handed back moved when it stays raw: it is never copied to be deflated.
std::pair<std::string, int> CompressEnvelopeBody(std::string body, int compress);

// Inflates an envelope's compressed data, starting with ten times its length as
// output size. The empty text when the data is no zlib stream or inflates to
// more than kFrameMaxLen bytes.
std::string InflateEnvelopeData(std::string_view data);

#endif
