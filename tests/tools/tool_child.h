// Test helper: a command-line tool run as a child process, with its standard input from a file
// and its outputs and exit status collected.
#ifndef TESTS_TOOLS_TOOL_CHILD_H
#define TESTS_TOOLS_TOOL_CHILD_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "vamcpsd_test_util.h"

extern char **environ;

namespace tooltest {

struct Result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out, err;
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// One error, one line: a single line feed, at the end.
inline bool isOneLine(const std::string &text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

// The program `program` with `args`, standard input from `input` (empty: /dev/null), outputs to
// files.
class Child {
  public:
    Child(const char *program, const psdtest::TempDir &dir, std::vector<std::string> args,
          const std::string &input = "")
        : out_(dir.file("out." + std::to_string(++counter_))),
          err_(dir.file("err." + std::to_string(counter_))) {
        std::string in = "/dev/null";
        if (!input.empty()) {
            in = dir.file("in." + std::to_string(counter_));
            std::ofstream(in, std::ios::binary) << input;
        }
        args.insert(args.begin(), program);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Waits for the program to end; a program still running after a generous bound is killed,
    // so that a failing test ends.
    Result wait() {
        Result r;
        if (pid_ <= 0) return r;
        auto waiter = std::async(std::launch::async, [pid = pid_] {
            int status = 0;
            waitpid(pid, &status, 0);
            return status;
        });
        if (waiter.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            kill(pid_, SIGKILL);
        }
        const int status = waiter.get();
        pid_ = -1;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out_);
        r.err = slurp(err_);
        return r;
    }
    ~Child() {
        if (pid_ > 0) wait();
    }

  private:
    static inline int counter_ = 0;
    std::string out_, err_;
    pid_t pid_ = -1;
};

}  // namespace tooltest

#endif  // TESTS_TOOLS_TOOL_CHILD_H
