/*
 * Copies the format from left to right and never rescans inserted text, so a "%s" inside an
 * argument stays as it is.
 */
#include "utils/sutil.h"

std::string Sutil::BuildFormatTarget(const std::string& format, const std::vector<std::string>& args)
{
    std::string result;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i)
    {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next < args.size())
        {
            result += args[next++];
            ++i;
            continue;
        }
        result += format[i];
    }
    return result;
}
