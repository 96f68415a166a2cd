#ifndef ZOR_UTILS_CA_CONSOLE_H
#define ZOR_UTILS_CA_CONSOLE_H

#include <string>

// ANSI colours, in their escape-code order.
enum ConsoleColor
{
    kConsoleColor_Black = 0,
    kConsoleColor_Red = 1,
    kConsoleColor_Green = 2,
    kConsoleColor_Yellow = 3,
    kConsoleColor_Blue = 4,
    kConsoleColor_Magenta = 5,
    kConsoleColor_Cyan = 6,
    kConsoleColor_White = 7,
};

// The escape texts that colour console output: print Color(), the text, Reset().
// One object per use; not shared between threads.
class CaConsole
{
public:
    CaConsole(ConsoleColor foreground, ConsoleColor background, bool bold);

    void SetColor(ConsoleColor foreground, ConsoleColor background, bool bold);

    // "\033[<background>;<foreground>m", after "\033[1m" when bold.
    std::string Color() const;
    // "\033[0m".
    static std::string Reset();
    // Writes "\033[2J" (clear screen) to standard output.
    static void Clear();

    // Color() as a C string, valid while this object lives unchanged.
    operator char const*();
    operator char*();

private:
    std::string _background;
    std::string _foreground;
    bool _bold = false;
    std::string _text;
};

#endif
