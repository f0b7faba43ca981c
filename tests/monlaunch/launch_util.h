// Runs monlaunch as a child process with a chosen environment, standard output and standard
// error kept apart, for the launcher's tests.
#ifndef LAUNCH_UTIL_H
#define LAUNCH_UTIL_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vamtx_test_util.h"

namespace launchtest {

using namespace vamtxtest;

struct Result {
    int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
    std::string out, err;
};

// Runs args[0] with args in dir; env holds variables to set (an empty value removes one).
inline Result run(const std::vector<std::string> &args, const fs::path &dir,
                  const std::map<std::string, std::string> &env = {}, int timeoutMs = 20000) {
    std::vector<std::string> envText;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (env.count(key) == 0) envText.push_back(entry);
    }
    for (const auto &[key, value] : env)
        if (!value.empty()) envText.push_back(key + "=" + value);
    std::vector<char *> envp, argv;
    for (auto &e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const fs::path outFile = dir / "run.out", errFile = dir / "run.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    Result r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return r;
    }
    posix_spawn_file_actions_destroy(&fa);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
}

// true when text is one valid JSON document (checked by Python's json module).
inline bool validJson(const std::string &text, const fs::path &dir) {
    const fs::path file = dir / "doc.json";
    std::ofstream(file) << text;
    const Result r =
        run({"/usr/bin/python3", "-c",
             "import json,sys; json.load(open(sys.argv[1], encoding='utf-8'))", file.string()},
            dir);
    return r.status == 0;
}

}  // namespace launchtest

#endif  // LAUNCH_UTIL_H
