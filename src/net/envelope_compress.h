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

// Inflates into out, never past `limit` bytes of output: 0; -1 no zlib stream, or one
// that inflates to more than forty times its length; kInflateOverLimit it inflates to
// more than `limit` (found on the byte past it; the rest is not inflated). out is
// empty on a failure.
inline constexpr int kInflateOverLimit = -2;
int InflateEnvelopeWithin(std::string_view data, size_t limit, std::string& out);

#endif
