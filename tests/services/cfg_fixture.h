// Shared ground of the configuration database tests: a fresh temporary folder per test, file
// helpers, and the module's error line with the source line numbers masked.
#ifndef CFG_FIXTURE_H
#define CFG_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cfg.h"

namespace cfgtest {

namespace fs = std::filesystem;

inline void writeFile(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The module's last error line with every "cfg:<line>: " turned into "cfg:L: ".
inline std::string errorLine() {
    CHAR *text = nullptr;
    cfg_error(nullptr, &text);
    std::string line = text;
    for (size_t at = line.find("cfg:"); at != std::string::npos; at = line.find("cfg:", at + 1)) {
        size_t end = at + 4;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        if (end > at + 4 && line.compare(end, 2, ": ") == 0)
            line.replace(at + 4, end - at - 4, "L");
    }
    return line;
}

inline UINT32 errorCode() {
    UINT32 code = 0;
    CHAR *text = nullptr;
    cfg_error(&code, &text);
    return code;
}

// One fresh folder per test, removed afterwards.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "cfgtest.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path path(const std::string &name) const { return dir_ / name; }

    // Writes `text` as `name` in the folder and returns its full name.
    std::string file(const std::string &name, const std::string &text) const {
        const fs::path p = path(name);
        fs::create_directories(p.parent_path());
        writeFile(p, text);
        return p.string();
    }

    // Writes the main file and opens the database on it.
    std::string open(const std::string &text, const std::string &name = "main.cfg") const {
        const std::string main = file(name, text);
        EXPECT_EQ(cfg_init(main.c_str()), CFG_OK) << errorLine();
        return main;
    }

    fs::path dir_;
};

}  // namespace cfgtest

#endif  // CFG_FIXTURE_H
