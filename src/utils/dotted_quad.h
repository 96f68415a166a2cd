#ifndef ZOR_UTILS_DOTTED_QUAD_H
#define ZOR_UTILS_DOTTED_QUAD_H

#include <array>
#include <string_view>

// Reads an IPv4 text of outside origin without a regular expression: one linear pass,
// nothing allocated. Stateless; any thread.

// The four dot-separated pieces of `text` when it is exactly four runs of one to three
// ASCII digits joined by single dots (no sign, blank or other byte); else false and
// `pieces` unspecified. The pieces view `text`.
bool SplitDottedQuad(std::string_view text, std::array<std::string_view, 4>& pieces);

// The value of a piece of SplitDottedQuad (0 ... 999).
int DottedQuadPieceValue(std::string_view piece);

// True when `text` is an IPv4 address in that form with every piece 0 ... 255.
bool IsDottedQuadAddress(std::string_view text);

#endif
