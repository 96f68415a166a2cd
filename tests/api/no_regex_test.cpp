// No regular expression runs on text a client or peer sent: the node's sources use
// none at all, so a matcher that recurses per character can never meet a long text.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
TEST(NoRegex, NoSourceOfTheNodeUsesTheStandardRegularExpressions)
{
    const std::filesystem::path src = std::filesystem::path(ZOR_SOURCE_DIR) / "src";
    ASSERT_TRUE(std::filesystem::is_directory(src)) << src;
    std::vector<std::string> found;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src))
    {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".cc"))
        {
            continue;
        }
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (size_t number = 1; std::getline(in, line); ++number)
        {
            if (line.find("<regex>") != std::string::npos || line.find("std::regex") != std::string::npos ||
                line.find("std::basic_regex") != std::string::npos)
            {
                found.push_back(entry.path().string() + ":" + std::to_string(number) + ": " + line);
            }
        }
    }
    EXPECT_GT(files, 100u);
    std::ostringstream list;
    for (const auto& f : found)
    {
        list << f << "\n";
    }
    EXPECT_TRUE(found.empty()) << list.str();
}
}  // namespace
