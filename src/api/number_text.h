#ifndef ZOR_API_NUMBER_TEXT_H
#define ZOR_API_NUMBER_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The number texts of the HTTP API's requests, read by hand-written linear scanners
// (no regular expression, no exception): a client's text of any length costs one pass
// and is refused, never thrown. Stateless; any thread.

// The longest amount text the building routes read; a longer one is refused whole
// before it is looked at (2^63 - 1 units is 11 integer digits and 8 decimals).
inline constexpr size_t kMaxAmountTextLength = 64;
// The longest part of a refused text that a reply or log line repeats.
inline constexpr size_t kMaxShownTextLength = 64;

// An amount text: "0", or digits without a leading zero, optionally followed by "."
// and at least one digit; at most kMaxAmountTextLength bytes.
bool IsAmountText(std::string_view text);

// A commission text: 5 ... 20 in decimal with no leading zero, sign or blank.
bool IsCommissionText(std::string_view text);

// The base-10 integer at the start of `text`: leading blanks (isspace) and one sign
// allowed, at least one digit, the rest ignored. false when there is no digit or the
// value is past a signed 64-bit integer.
bool ReadLeadingInteger(std::string_view text, int64_t& value);

// The same for an unsigned 64-bit integer; a leading "-" negates it modulo 2^64, as
// the C library's reading does. false when there is no digit or the digits are past it.
bool ReadLeadingUnsigned(std::string_view text, uint64_t& value);

// `text` as a reply or log line repeats it: whole up to kMaxShownTextLength bytes,
// else its start, "...", and its length.
std::string ShownText(const std::string& text);

#endif
