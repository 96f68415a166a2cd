#ifndef ZOR_API_CONSOLE_ERROR_H
#define ZOR_API_CONSOLE_ERROR_H

#include <string>

// The console error line of the HTTP API and its records: one line on standard
// output, "\033[31mError:[<source>:<line>]:<text>\033[0m" and a newline, <source>
// being the file as the log shows it ("api/rpc_tx"). Any thread; lines of concurrent
// calls may interleave.
void PrintConsoleError(const char* file, int line, const std::string& text);

#define API_CONSOLE_ERROR(text) PrintConsoleError(__FILE__, __LINE__, (text))

#endif
