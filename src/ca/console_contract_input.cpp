/*
 * Holds typed values to a hand-written number scanner and loads JSON from a file, giving the
 * operator a way to skip or leave when the input does not fit. Acceptance and skipping both answer
 * 0, so a caller recognises a skip only by the emptied value or the empty JSON text. Negative
 * results mean the operator left or the input was refused.
 */
#include "ca/console_contract_input.h"

#include <iostream>

#include "ca/console_contract.h"
#include "ca/console_input.h"
#include "include/logging.h"
#include "utils/json_depth.h"

namespace
{
// One or more ASCII digits from `at`; where they end, or `at` when there is none.
size_t Digits(std::string_view text, size_t at)
{
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    {
        ++at;
    }
    return at;
}
}  // namespace

bool IsAmountPatternText(std::string_view value)
{
    const size_t whole = Digits(value, 0);
    if (whole == 0)
    {
        return false;
    }
    if (whole == value.size())
    {
        return true;
    }
    if (value[whole] != '.')
    {
        return false;
    }
    // Both tests are needed: "12." ends at 3, which is whole + 1, so no digit follows the point,
    // and "1.2.3" stops at 3 of 5 characters.
    const size_t fraction = Digits(value, whole + 1);
    return fraction > whole + 1 && fraction == value.size();
}

int checkInputWithRegex(const ConsolePattern& pattern, const std::string& name, std::string& value,
                        std::istream& in, std::ostream& out)
{
    // Tested before the pattern, since the amount pattern would accept "0" as a number; "0.0" is
    // kept as typed.
    if (value == "0")
    {
        value.clear();
        return 0;
    }
    for (;;)
    {
        // Inside the loop, so a word typed as a replacement is measured as well.
        if (value.size() > kMaxContractInputLength)
        {
            ERRORLOG("{} of {} characters refused", name, value.size());
            out << "Input cannot exceed " << kMaxContractInputLength << " characters" << std::endl;
            return -2;
        }
        if (pattern.accepts(value))
        {
            return 0;
        }
        value.clear();
        out << "invalid " << name << ", please enter again :(0 to skip, 1 to exit)" << std::endl;
        const auto word = ReadConsoleWord(in, kMaxContractInputLength);
        if (!word || *word == "1")
        {
            return -1;
        }
        if (*word == "0")
        {
            return 0;
        }
        value = *word;
    }
}

int checkInputWithRegex(const ConsolePattern& pattern, const std::string& name, std::string& value)
{
    return checkInputWithRegex(pattern, name, value, std::cin, std::cout);
}

int readJsonFile(const std::string& typedPath, nlohmann::json& json, const std::string& defaultName,
                 std::istream& in, std::ostream& out)
{
    std::string content;
    const int read = readContractFile(typedPath, content, defaultName, in, out);
    // Leaving and a too long file, -1 and -2 from the reader, both become -1 here.
    if (read < 0)
    {
        return -1;
    }
    if (read == 1)
    {
        json = "";
        return 0;
    }
    // Content nested too deeply never reaches the parser and takes the same path as text that does
    // not parse.
    if (JsonDepthWithin(content))
    {
        nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false);
        // The caller's json is assigned only after a good parse, so an answer of -1 leaves it
        // untouched.
        if (!parsed.is_discarded())
        {
            json = std::move(parsed);
            return 0;
        }
    }
    ERRORLOG("json file {} does not parse", typedPath);
    out << "json parse fail, enter 0 to skip : (other key to exit)" << std::endl;
    const auto word = ReadConsoleWord(in);
    if (word && *word == "0")
    {
        json = "";
        return 0;
    }
    return -1;
}

int readJsonFile(const std::string& typedPath, nlohmann::json& json, const std::string& defaultName)
{
    return readJsonFile(typedPath, json, defaultName, std::cin, std::cout);
}
