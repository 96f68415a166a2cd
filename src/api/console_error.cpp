#include "api/console_error.h"

#include <iostream>

#include "include/logging.h"
#include "utils/ca_console.h"

void PrintConsoleError(const char* file, int line, const std::string& text)
{
    // Built whole first so that the line goes out in one write.
    const std::string out =
        "\033[31mError:[" + LogSourcePath(file) + ":" + std::to_string(line) + "]:" + text + CaConsole::Reset() + "\n";
    std::cout << out << std::flush;
}
