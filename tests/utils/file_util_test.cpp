/*
 * Checks WriteFileAtomically on the real file system: content, mode bits, replacement of an
 * existing file and the codes of failed calls. Both tests run in a TempCwd, and Names lists the
 * folder so that a leftover temporary file would show up as an extra entry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_cwd.h"
#include "utils/file_util.h"

namespace fs = std::filesystem;

namespace
{
// The iterator gives no fixed order, so comparing the result with a list is only stable for a
// folder with one entry.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

mode_t Mode(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // Drops the file type bits, so the result compares directly with a value such as 0600.
    return st.st_mode & 07777;
}
}  // namespace

TEST(WriteFileAtomically, ReplacesTheFileWithTheGivenModeAndLeavesNothingElse)
{
    TempCwd cwd;
    fs::create_directory("d");
    const std::string text = "first";
    ASSERT_EQ(WriteFileAtomically("d/f", text.data(), text.size(), 0600), 0);
    EXPECT_EQ(ReadFile("d/f"), "first");
    EXPECT_EQ(Mode("d/f"), 0600u);

    // A reader holding the old file keeps it whole: the new one is another inode.
    std::ifstream old("d/f", std::ios::binary);
    const std::string longer(100000, 'x');
    ASSERT_EQ(WriteFileAtomically("d/f", longer.data(), longer.size(), 0644), 0);
    EXPECT_EQ(ReadFile("d/f"), longer);
    EXPECT_EQ(Mode("d/f"), 0644u);
    // Opened before the second write but read only now: "first" shows that the old inode was not
    // overwritten in place.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()), "first");
    EXPECT_EQ(Names("d"), std::vector<std::string>{"f"});

    // A path without folder part lands in the working directory.
    ASSERT_EQ(WriteFileAtomically("plain", "", 0, 0600), 0);
    EXPECT_TRUE(fs::is_regular_file("plain"));
    EXPECT_EQ(fs::file_size("plain"), 0u);
}

TEST(WriteFileAtomically, FailuresLeaveTheOldFileAndNoTemporaryFile)
{
    TempCwd cwd;
    EXPECT_EQ(WriteFileAtomically("missing/f", "x", 1, 0600), -1);
    EXPECT_FALSE(fs::exists("missing"));

    // The target is a folder that holds something: the rename fails.
    fs::create_directories("d/f/inner");
    EXPECT_EQ(WriteFileAtomically("d/f", "x", 1, 0600), -4);
    EXPECT_TRUE(fs::is_directory("d/f/inner"));
    EXPECT_EQ(Names("d"), std::vector<std::string>{"f"});
    EXPECT_STREQ(WriteFileAtomicallyError(-4), "rename failed");
}
