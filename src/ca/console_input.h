#ifndef ZOR_CA_CONSOLE_INPUT_H
#define ZOR_CA_CONSOLE_INPUT_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <optional>
#include <string>

// Reading and judging what an operator types at the console. Words are read by hand
// with a length cap and judged by small scanners (no regular expressions), so an
// endless or hostile line costs bounded memory. Stateless; each caller owns its
// stream.

// The longest word any console prompt takes (a 64-character hash with room to spare);
// a longer word is read to its end but kept only to this length + 1, which every
// judge below refuses.
inline constexpr size_t kMaxConsoleWordLength = 128;
// The longest description line kept; the rest of a longer line is dropped and the
// description refused (its Base64 text would pass 1024 characters anyway).
inline constexpr size_t kMaxConsoleLineLength = 4096;

// The largest unit count an amount may give: units are 64-bit signed in the builders.
inline constexpr double kMaxAmountUnits = 9223372036854775807.0;
inline constexpr double kUnitsPerCoin = 100000000.0;
// Half a unit, so that a typed 0.29 does not lose its last unit to rounding.
inline constexpr double kAmountRoundingBias = 0.000000005;

// The next whitespace-delimited word, leading whitespace skipped. std::nullopt when
// the input ended (or failed) before any character of a word.
std::optional<std::string> ReadConsoleWord(std::istream& in);
// The same with the cap `maxLength` in place of kMaxConsoleWordLength: a longer word
// is kept to maxLength + 1 characters.
std::optional<std::string> ReadConsoleWord(std::istream& in, size_t maxLength);

// Shows `prompt` (and a line end unless `lineEnd` is false), then ReadConsoleWord.
std::optional<std::string> AskConsoleWord(std::istream& in, std::ostream& out, const std::string& prompt,
                                          bool lineEnd = true);

// Drops the rest of the current line (through its line end).
void DropConsoleLine(std::istream& in);

// The next whole line (possibly empty) after dropping the rest of the current one;
// `tooLong` set when the line passed kMaxConsoleLineLength. std::nullopt at the end of
// input.
std::optional<std::string> ReadConsoleLine(std::istream& in, bool& tooLong);

// A menu choice: the decimal text of 0 ... `last`, no sign, no leading zero. -1 for
// anything else.
int ParseMenuChoice(const std::string& word, int last);

// An amount: digits with an optional point followed by digits, as units of 10^-8 coin
// (whole part of (value + half a unit) x 10^8). std::nullopt for any other text and
// for a value whose units pass kMaxAmountUnits.
std::optional<int64_t> ParseConsoleAmount(const std::string& word);

// A commission percentage 1 ... 50 without leading zero or sign; std::nullopt else.
std::optional<int> ParseCommissionPercent(const std::string& word);

// Exactly "0" (false) or "1" (true); std::nullopt else.
std::optional<bool> ParseConsoleFlag(const std::string& word);

// A whole decimal number with an optional leading '-', at most 18 digits;
// std::nullopt else.
std::optional<int64_t> ParseConsoleInteger(const std::string& word);

// The text without one leading "0x".
std::string StripConsoleHexPrefix(const std::string& word);

// Exactly 32 hexadecimal digits of either case.
bool IsConsoleSeedText(const std::string& word);

#endif
