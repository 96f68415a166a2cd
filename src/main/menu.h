#ifndef ZOR_MAIN_MENU_H
#define ZOR_MAIN_MENU_H

#include <functional>
#include <istream>
#include <ostream>

// The console main menu that drives a running node from its terminal, on the main
// thread while the node works in its other threads.

// Highest item of the main menu.
inline constexpr int kMenuLastItem = 10;
// Pause after an item before the list is shown again.
inline constexpr unsigned kMenuPauseSeconds = 1;

// The line shown once when standard input has ended: the console reads no more and
// the node runs on (a terminal closed, or the null device of a daemon's child).
inline constexpr const char* kConsoleInputEndedLine =
    "Console input has ended: the console stops reading, the node runs on.";

// The banner on the first call in the process (once, whatever the threads), then the
// basic information block of the default account: version, address, balance (8
// decimals, which stay set on `out`), chain top and role flags. A failed read shows 0.
void PrintBasicInfo(std::ostream& out);
void PrintBasicInfo();

// The menu loop over `in` and `out`: lists the items, reads a choice (0 ... 10 as
// plain decimal text, else "Invalid input."), runs it through `run` and waits through
// `pause`. Returns after `run` of item 0 (which in the node never returns), and when
// the input has ended, after kConsoleInputEndedLine.
void RunMenu(std::istream& in, std::ostream& out, const std::function<void(int)>& run,
             const std::function<void()>& pause);

// PrintBasicInfo, then the menu over std::cin and std::cout. Item 0 shuts the node
// down and ends the process with status 0. Returns only when the input has ended,
// leaving the node running.
void Menu();

// The advanced console tree over std::cin and std::cout, shown with PrintBasicInfo,
// then Menu() once the tree is left (option "-a").
void MenuAdvancedThenMain();

#endif
