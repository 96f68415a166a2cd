#include "db/list_value.h"

std::vector<std::string> SplitListValue(const std::string& stored)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= stored.size())
    {
        size_t end = stored.find('_', start);
        if (end == std::string::npos)
        {
            end = stored.size();
        }
        if (end > start)
        {
            items.emplace_back(stored, start, end - start);
        }
        start = end + 1;
    }
    return items;
}

std::string JoinListValue(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
    {
        text += item;
        text += '_';
    }
    return text;
}
