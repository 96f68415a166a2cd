/*
 * Walks the text once with a depth counter and two flags that pass over string contents, and stops
 * at the first bracket that goes too deep.
 */
#include "utils/json_depth.h"

bool JsonDepthWithin(std::string_view text, size_t maxDepth)
{
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            // The character after a backslash is skipped whatever it is, so \" does not end the
            // string.
            if (escaped)
            {
                escaped = false;
            }
            else if (c == '\\')
            {
                escaped = true;
            }
            else if (c == '"')
            {
                inString = false;
            }
            continue;
        }
        switch (c)
        {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
            {
                return false;
            }
            break;
        case ']':
        case '}':
            // A stray closing bracket must not wrap the unsigned depth around.
            if (depth > 0)
            {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}
