/*
 * Splits and joins list text whose items are separated by "_"; passing a bare "a" through both
 * gives "a_".
 */
#include "db/list_value.h"

#include "utils/string_util.h"

std::vector<std::string> SplitListValue(const std::string& stored)
{
    std::vector<std::string> items;
    StringUtil::SplitString(stored, "_", items);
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
