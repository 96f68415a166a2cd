#ifndef ZOR_UTILS_SUTIL_H
#define ZOR_UTILS_SUTIL_H

#include <string>
#include <type_traits>
#include <vector>

// A minimal "%s" formatter. Stateless: any thread, at the same time.
class Sutil
{
public:
    // `format` with each "%s" replaced by the next argument's text (integers in
    // decimal, C strings and strings as they are). Arguments beyond the last "%s"
    // are ignored, a "%s" beyond the last argument stays, "%%" means nothing.
    template <typename T, typename... Args>
    static std::string Format(const T& format, const Args&... args)
    {
        return BuildFormatTarget(std::string(format), make_args_vect(args...));
    }

    // The formatting step of Format over arguments already turned into text.
    static std::string BuildFormatTarget(const std::string& format, const std::vector<std::string>& args);

    template <typename... Args>
    static std::vector<std::string> make_args_vect(const Args&... args)
    {
        return std::vector<std::string>{ToText(args)...};
    }

private:
    static std::string ToText(const std::string& text) { return text; }
    static std::string ToText(const char* text) { return text ? text : ""; }
    template <typename N, std::enable_if_t<std::is_integral_v<N>, int> = 0>
    static std::string ToText(N number)
    {
        return std::to_string(number);
    }
};

#endif
