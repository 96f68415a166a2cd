/*
 * Gives tests a private directory and whole-file binary access. TempCwd changes the working
 * directory of the entire process, so relative paths in the tested code resolve there too; nested
 * objects must end in reverse order.
 */
#ifndef ZOR_TESTS_UTILS_TEMP_CWD_H
#define ZOR_TESTS_UTILS_TEMP_CWD_H

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// Runs a test inside a fresh temporary working directory (the key directory is
// relative to it) and removes it afterwards.
class TempCwd
{
public:
    TempCwd()
    {
        _old = std::filesystem::current_path();
        char pattern[] = "/tmp/zor_cert_test_XXXXXX";
        // mkdtemp fills in the X characters in place, so the pattern must be a writable array.
        _dir = mkdtemp(pattern);
        std::filesystem::current_path(_dir);
    }
    ~TempCwd()
    {
        // Moves out first, so the process is not left in a removed directory.
        std::filesystem::current_path(_old);
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
    const std::filesystem::path& Dir() const { return _dir; }

private:
    std::filesystem::path _old;
    std::filesystem::path _dir;
};

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
