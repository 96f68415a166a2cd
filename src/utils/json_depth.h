#ifndef ZOR_UTILS_JSON_DEPTH_H
#define ZOR_UTILS_JSON_DEPTH_H

#include <cstddef>
#include <string_view>

// How deep arrays and objects may nest in a JSON text read from outside (config.json,
// HTTP bodies). The JSON library copies, compares and writes documents recursively,
// one stack frame per level, so a deeper document read whole would end the process on
// a stack overflow at its first copy or write.
inline constexpr size_t kMaxJsonDepth = 128;

// true when no array or object of `text` opens more than `maxDepth` levels deep.
// Brackets inside strings (escapes included) are not counted. Only nesting is judged:
// a text that passes may still be no JSON. Pure, linear, any thread.
bool JsonDepthWithin(std::string_view text, size_t maxDepth = kMaxJsonDepth);

#endif
