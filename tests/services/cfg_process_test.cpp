// Rewrites of one configuration file from several processes: every update survives, readers
// never see a part of a file, and a writer killed between writing its new file and renaming it
// leaves a temporary file that the next writer removes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cfg_fixture.h"
#include "cfg_internal.h"

namespace {

using cfgtest::errorLine;
using cfgtest::readFile;

constexpr int kWriters = 8;
constexpr int kUpdates = 40;

// Runs `body` in a child process and returns the child's wait status.
template <class Body>
pid_t spawn(Body body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

class CfgProcesses : public cfgtest::TempDir {
  protected:
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto &e : cfgtest::fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".main.cfg.")) names.push_back(name);
        }
        return names;
    }
};

// Each writer sets its own key kUpdates times and reads it back before the next update; a value
// that is not the one it wrote last is an update lost to another process's rewrite. A reader
// checks meanwhile that every key reads, so it never meets a partial file.
TEST_F(CfgProcesses, WritersOnTheirOwnKeysLoseNoUpdate) {
    std::string text;
    for (int k = 0; k < kWriters; ++k) text += "[K" + std::to_string(k) + "]\nv=%d : 0;\n\n";
    const std::string main = file("main.cfg", text);

    std::vector<pid_t> writers;
    for (int k = 0; k < kWriters; ++k) {
        writers.push_back(spawn([&] {
            if (cfg_init(main.c_str()) != CFG_OK) return 100;
            const std::string key = "K" + std::to_string(k);
            int lost = 0;
            for (SINT32 i = 1; i <= kUpdates; ++i) {
                if (cfg_setVal(key.c_str(), "v", &i, 1) != CFG_OK) return 101;
                SINT32 v = 0;
                SINT32 *block = &v;
                if (cfg_getVal(key.c_str(), "v", &block, nullptr) != CFG_OK) return 102;
                if (v != i) ++lost;
            }
            return std::min(lost, 99);
        }));
    }
    const pid_t reader = spawn([&] {
        if (cfg_init(main.c_str()) != CFG_OK) return 100;
        for (int round = 0; round < 200; ++round) {
            for (int k = 0; k < kWriters; ++k) {
                SINT32 v = 0;
                SINT32 *block = &v;
                const std::string key = "K" + std::to_string(k);
                if (cfg_getVal(key.c_str(), "v", &block, nullptr) != CFG_OK) return 103;
            }
        }
        return 0;
    });

    int lost = 0;
    for (const pid_t pid : writers) {
        const int status = waitFor(pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_LT(WEXITSTATUS(status), 100) << "writer failed with " << WEXITSTATUS(status);
        lost += WEXITSTATUS(status);
    }
    const int readerStatus = waitFor(reader);
    EXPECT_TRUE(WIFEXITED(readerStatus) && WEXITSTATUS(readerStatus) == 0) << readerStatus;
    EXPECT_EQ(lost, 0) << "updates lost to concurrent rewrites";

    ASSERT_EQ(cfg_init(main.c_str()), CFG_OK);
    for (int k = 0; k < kWriters; ++k) {
        SINT32 v = 0;
        SINT32 *block = &v;
        ASSERT_EQ(cfg_getVal(("K" + std::to_string(k)).c_str(), "v", &block, nullptr), CFG_OK);
        EXPECT_EQ(v, kUpdates) << "K" << k;
    }
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(CfgProcesses, TemporaryOfAKilledWriterIsRemovedByTheNextWriter) {
    const std::string text = "[K]\nv=%d : 1;\n\n";
    const std::string main = file("main.cfg", text);
    // Temporaries of other files, and names that only look alike, are not this file's.
    file(".other.cfg.abc123", "x");
    file(".main.cfg.lock", "x");
    file(".main.cfg.abc12", "x");

    const pid_t killed = spawn([&] {
        if (cfg_init(main.c_str()) != CFG_OK) return 100;
        cfgi_setBeforeRename([](const CHAR *) { raise(SIGKILL); });
        const SINT32 two = 2;
        cfg_setVal("K", "v", &two, 1);
        return 101;
    });
    const int status = waitFor(killed);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(readFile(main), text);
    const std::vector<std::string> left = temporaries();
    ASSERT_EQ(left.size(), 3u);  // the dead writer's, and the two look-alikes

    ASSERT_EQ(cfg_init(main.c_str()), CFG_OK) << errorLine();
    const SINT32 three = 3;
    ASSERT_EQ(cfg_setVal("K", "v", &three, 1), CFG_OK) << errorLine();
    EXPECT_EQ(readFile(main), "[K]\nv=%d :3;\n\n");
    std::vector<std::string> after = temporaries();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, (std::vector<std::string>{".main.cfg.abc12", ".main.cfg.lock"}));
    EXPECT_TRUE(cfgtest::fs::exists(path(".other.cfg.abc123")));
}

}  // namespace
