#ifndef ZOR_CA_CONSOLE_CONTRACT_INPUT_H
#define ZOR_CA_CONSOLE_CONTRACT_INPUT_H

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Console inputs of the contract tools beyond the code file: a value held to a
// pattern, and a JSON file. Nothing in the node calls them. Main thread, one at a
// time; each caller owns its streams.

// A pattern a console value must match, judged by a hand-written scanner (no regular
// expression runs on what is typed): `accepts` answers for the whole value exactly
// what the ECMAScript pattern `source` answers. The scanners see at most
// kMaxContractInputLength characters (checkInputWithRegex refuses longer values first).
struct ConsolePattern
{
    const char* source;
    bool (*accepts)(std::string_view value);
};

// "^\d+(\.\d+)?$": one or more ASCII digits, optionally a point and one or more digits.
bool IsAmountPatternText(std::string_view value);
inline constexpr ConsolePattern kAmountPattern{R"(^\d+(\.\d+)?$)", IsAmountPatternText};

// Holds `value` to `pattern`, asking again until it matches. "0" empties the value and
// answers 0. A value longer than kMaxContractInputLength prints "Input cannot exceed
// 500000 characters" and answers -2, before it is judged. One that does not match is
// emptied, "invalid <name>, please enter again :(0 to skip, 1 to exit)" is printed and
// a word read: "0" empties the value and answers 0, "1" or the end of the input answer
// -1, any other word is judged in its place. 0 when the value matches.
int checkInputWithRegex(const ConsolePattern& pattern, const std::string& name, std::string& value,
                        std::istream& in, std::ostream& out);
// The same over std::cin and std::cout.
int checkInputWithRegex(const ConsolePattern& pattern, const std::string& name, std::string& value);

// Reads a file with readContractFile (console_contract.h) and parses it as JSON into
// `json`: 0 parsed; a skipped file sets `json` to the empty text "" and answers 0; a
// left or too long file answers -1. A content that is no JSON (or nests deeper than
// kMaxJsonDepth) prints "json parse fail, enter 0 to skip : (other key to exit)" and
// reads a word: "0" sets `json` to "" and answers 0, any other word or the end of the
// input answers -1.
int readJsonFile(const std::string& typedPath, nlohmann::json& json, const std::string& defaultName,
                 std::istream& in, std::ostream& out);
// The same over std::cin and std::cout.
int readJsonFile(const std::string& typedPath, nlohmann::json& json, const std::string& defaultName);

#endif
