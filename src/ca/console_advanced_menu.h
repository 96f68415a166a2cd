#ifndef ZOR_CA_CONSOLE_ADVANCED_MENU_H
#define ZOR_CA_CONSOLE_ADVANCED_MENU_H

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "ca/console_test_tools.h"

// The advanced console: a tree of text menus for operators and developers.
// MenuAdvanced (root) opens MenuCa and MenuNet; MenuCa opens MenuBlockInfo and
// MenuTest. Each menu shows its head and item lines, asks "please input your choice:"
// and reads one word: a word outside the menu's pattern prints "Input invalid." and
// leaves the menu (so the end of input closes the whole tree, one "Input invalid."
// per open menu); 0 leaves; an admitted number without an item prints "Invalid
// input." and shows the menu again; an item runs on the calling thread, then the
// menus that pause wait kAdvancedMenuPauseSeconds. Tools that start threads return
// at once. Console (main) thread only; nothing is kept between calls.

inline constexpr unsigned kAdvancedMenuPauseSeconds = 1;

// What the tree reaches besides its streams; Default() is the node's own. A test
// replaces them.
struct AdvancedMenuServices
{
    // The pause after an item in MenuAdvanced, MenuBlockInfo and MenuTest.
    std::function<void()> pause;
    // The node's basic information, shown once before MenuAdvanced's first pass.
    std::function<void(std::ostream&)> basicInfo;
    // The node's account list, shown after MenuCa's items.
    std::function<void(std::ostream&)> accountList;
    // The chain top, read afresh in each pass of MenuBlockInfo; 0 when the read fails.
    std::function<uint64_t()> topHeight;
    // The node's own address (no "0x"), for MenuNet's item 9.
    std::function<std::string()> selfAddress;
    // The benchmark writer of MenuTest's item 19.
    BenchmarkWriterServices benchmarkWriter;

    static AdvancedMenuServices Default();
};

// The basic information block that Default() shows (the main console's; installed by
// the caller that opens the tree, none before). Console thread, before the tree opens.
void SetAdvancedMenuBasicInfo(std::function<void(std::ostream&)> print);

void MenuAdvanced(std::istream& in, std::ostream& out, const AdvancedMenuServices& services);
void MenuCa(std::istream& in, std::ostream& out, const AdvancedMenuServices& services);
void MenuNet(std::istream& in, std::ostream& out, const AdvancedMenuServices& services);
void MenuBlockInfo(std::istream& in, std::ostream& out, const AdvancedMenuServices& services);
void MenuTest(std::istream& in, std::ostream& out, const AdvancedMenuServices& services);
// The same over std::cin and std::cout with the node's services.
void MenuAdvanced();
void MenuCa();
void MenuNet();
void MenuBlockInfo();
void MenuTest();

// ---- The table every menu is made of -------------------------------------------

// What a menu does once an item has run.
enum class MenuNext
{
    kStay,   // pause where the menu pauses, then show it again
    kLeave,  // return to the menu's caller at once
};

// One menu pass's view of its caller: the streams, the services and, in
// MenuBlockInfo, the top height read for this pass.
struct MenuContext
{
    std::istream& in;
    std::ostream& out;
    const AdvancedMenuServices& services;
    uint64_t top = 0;
};

using MenuAction = MenuNext (*)(MenuContext&);

// A row of a menu: its number, the line shown (null: none, the menu's head shows its
// lines) and what it runs (null: nothing yet, the menu goes on as after an item).
struct MenuItem
{
    int number;
    const char* line;
    MenuAction action;
};

// A pattern as alternatives of one or two characters, each character given by its
// lowest and highest admitted value: {"09", "1109"} is ^[0-9]|([1][0-9])$. A word
// matches when it matches one alternative whole.
using MenuPattern = std::vector<std::string>;
bool MatchMenuPattern(const MenuPattern& pattern, const std::string& word);

struct MenuTable
{
    MenuPattern pattern;
    bool pauses;
    // Printed before / after the item lines in every pass (null: nothing).
    void (*head)(MenuContext&);
    void (*tail)(MenuContext&);
    std::vector<MenuItem> items;
};

// Runs one menu until it is left.
void RunMenuTable(MenuContext& context, const MenuTable& table);

#endif
