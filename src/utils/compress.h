#ifndef ZOR_UTILS_COMPRESS_H
#define ZOR_UTILS_COMPRESS_H

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

// The most bytes one inflate may produce; a larger result is a failure.
inline constexpr size_t kMaxInflateSize = 100000000;
// Output sizes tried by one inflate: capacity, 2 x capacity, 4 x capacity.
inline constexpr int kInflateAttempts = 3;

// Inflates the zlib stream `data` into out with output sizes capacity, 2 x capacity
// and 4 x capacity, each capped at kMaxInflateSize. false (out empty, logged "compress
// error: <zlib code>") when it needs more room than the last size or the data is not
// a zlib stream. Any thread.
bool InflateInto(std::string_view data, size_t capacity, std::string& out);

// One-shot zlib compression and bounded inflation of whole in-memory buffers.
// An object is used by one thread; separate objects may work at the same time.
class Compress
{
public:
    // Deflates `data` (default level): CompressedText() is the zlib stream, or
    // empty after a failure (logged "compress error: <zlib code>").
    explicit Compress(std::string data);

    // Inflates the zlib stream `data` with output sizes capacity, 2 x capacity and
    // 4 x capacity, each capped at kMaxInflateSize: RawText() is the result, or
    // empty when it needs more room than the last size or the data is not a zlib
    // stream (logged "compress error: <zlib code>"; -5 for too large).
    Compress(std::string data, size_t capacity);

    // Fills the compressed text from the raw text.
    void compressFunc();
    // Fills the raw text from the compressed text, as the inflating constructor.
    void uncompressFunc();

    const std::string& RawText() const { return _rawText; }
    const std::string& CompressedText() const { return _compressedText; }

private:
    std::string _rawText;
    std::string _compressedText;
    size_t _capacity = 0;
};

#endif
