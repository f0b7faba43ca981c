// Helpers of the PAD display and xmlcmsg tests: a fresh temporary folder, files, the source tree,
// the log's display output captured at level 5, and the working directory changed for a scope.
#ifndef PAD_TEST_UTIL_H
#define PAD_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"

namespace padtest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// The source tree (set by CTest for every test program).
inline fs::path sourceDir() {
    const char *dir = std::getenv("PSDLINK_SOURCE_DIR");
    return dir != nullptr ? fs::path(dir) : fs::path(".");
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "padtest.XXXXXX").string();
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
};

// The working directory moved to `dir` for the scope.
class InDir {
  public:
    explicit InDir(const fs::path &dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~InDir() { fs::current_path(previous_); }
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;

  private:
    fs::path previous_;
};

// Display records (level 5 and below) on standard output, captured; file records off.
class LogCapture {
  public:
    LogCapture() {
        UINT32 disp = 5, file = 0;
        log_ctrl(LOG_SET_MAX_DISP_LVL, &disp);
        log_ctrl(LOG_SET_MAX_FILE_LVL, &file);
        testing::internal::CaptureStdout();
    }
    ~LogCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    // The messages of the records (the text between "[" and the closing "]"), one per record.
    std::vector<std::string> messages() {
        taken_ = true;
        std::istringstream all(testing::internal::GetCapturedStdout());
        std::vector<std::string> out;
        for (std::string line; std::getline(all, line);) {
            const size_t open = line.find(": [");
            if (open == std::string::npos || line.empty() || line.back() != ']') continue;
            out.push_back(line.substr(open + 3, line.size() - open - 4));
        }
        return out;
    }

  private:
    bool taken_ = false;
};

inline bool contains(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (l == line) return true;
    return false;
}

}  // namespace padtest

#endif  // PAD_TEST_UTIL_H
