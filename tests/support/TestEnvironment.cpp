/*
 * Gives tests their paths, a polling wait, a self-deleting folder and small file checks. The
 * functions keep no state between calls. TempDir alone owns something: the folder its constructor
 * made.
 */
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tavelo::test {

std::filesystem::path sourceDir() { return TAVELO_SOURCE_DIR; }

bool eventually(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline: a condition met during the final sleep still counts, and
    // `seconds` of 0 still asks once.
    return done();
}

TempDir::TempDir(std::optional<std::filesystem::path> base) {
    const std::filesystem::path folder = base ? *base : std::filesystem::path(TAVELO_BINARY_DIR) / "test-tmp";
    std::filesystem::create_directories(folder);
    std::string pattern = (folder / "t-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so `pattern` is the finished path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string systemPython() { return "/usr/bin/python3"; }

}  // namespace tavelo::test
