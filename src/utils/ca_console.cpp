/*
 * Builds the ANSI escape text for a colour pair whenever the colours are set and keeps it, so that
 * the char pointer conversions have storage to point into.
 */
#include "utils/ca_console.h"

#include <iostream>

CaConsole::CaConsole(ConsoleColor foreground, ConsoleColor background, bool bold)
{
    SetColor(foreground, background, bold);
}

void CaConsole::SetColor(ConsoleColor foreground, ConsoleColor background, bool bold)
{
    // Foreground codes start at 30 and background codes at 40: red (1) on black (0) gives "31" and
    // "40".
    _foreground = std::to_string(static_cast<int>(foreground) + 30);
    _background = std::to_string(static_cast<int>(background) + 40);
    _bold = bold;
    _text = Color();
}

std::string CaConsole::Color() const
{
    std::string text = _bold ? "\033[1m" : "";
    return text + "\033[" + _background + ";" + _foreground + "m";
}

std::string CaConsole::Reset()
{
    return "\033[0m";
}

void CaConsole::Clear()
{
    std::cout << "\033[2J" << std::flush;
}

CaConsole::operator char const*()
{
    return _text.c_str();
}

CaConsole::operator char*()
{
    return _text.data();
}
