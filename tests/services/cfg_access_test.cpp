// Who may read and who may change a configuration database: a reader that may not write reads
// it, a member of the folder's group rewrites it and the file keeps that group, and a refusal
// names the group that may. The cases run in a child that takes another account's identity,
// so they need root to start; they are skipped otherwise.
#include <grp.h>
#include <sys/wait.h>

#include <functional>

#include "cfg_fixture.h"

namespace {

using cfgtest::errorLine;
using cfgtest::readFile;

constexpr uid_t kUser = 65534;  // an account without any of the test's files
constexpr gid_t kOwnGid = 65534;
constexpr gid_t kCfgGid = 54321;  // the group that may change the configuration

// Runs body in a child as kUser (primary group kOwnGid, supplementary groups `groups`) and
// returns what it wrote.
std::string asUser(const std::vector<gid_t> &groups, const std::function<std::string()> &body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = "could not become the user";
        if (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(kOwnGid) == 0 &&
            ::setuid(kUser) == 0)
            out = body();
        [[maybe_unused]] const ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

class CfgAccess : public cfgtest::TempDir {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
        cfgtest::TempDir::SetUp();
        // The installed layout: folder root:group 2775, files root:group 0664.
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(path("etc").c_str(), 02775), 0);
        ASSERT_EQ(::chown(path("etc").c_str(), 0, kCfgGid), 0);
        ASSERT_EQ(::chmod(path("etc").c_str(), 02775), 0);
        main_ = file("etc/olmo.cfg", "[K]\nv=%d : 1;\n\n");
        ASSERT_EQ(::chown(main_.c_str(), 0, kCfgGid), 0);
        ASSERT_EQ(::chmod(main_.c_str(), 0664), 0);
    }
    std::string main_;
};

// Opens the database, reads K/v and sets it to 2: "read R; set ok" or the error lines.
std::string readThenSet(const std::string &main) {
    if (cfg_init(main.c_str()) != CFG_OK) return "init: " + errorLine();
    SINT32 v = 0;
    void *block = &v;
    if (cfg_getVal("K", "v", &block, nullptr) != CFG_OK) return "get: " + errorLine();
    const SINT32 two = 2;
    const std::string read = "read " + std::to_string(v);
    if (cfg_setVal("K", "v", &two, 1) != CFG_OK) return read + "; set: " + errorLine();
    return read + "; set ok";
}

TEST_F(CfgAccess, AReaderWhoMayNotWriteReadsAndTheRefusalNamesTheGroup) {
    const std::string out = asUser({}, [this] { return readThenSet(main_); });
    const std::string prefix =
        "read 1; set: cfg:L: [file open failed for " + path("etc").string() + "/.olmo.cfg.";
    EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
    const std::string group =
        ::getgrgid(kCfgGid) != nullptr ? ::getgrgid(kCfgGid)->gr_name : std::to_string(kCfgGid);
    EXPECT_NE(out.find("[Permission denied: the folder " + path("etc").string() +
                       " is writable by the group " + group + ", and this user is not in it]"),
              std::string::npos)
        << out;
    EXPECT_EQ(readFile(main_), "[K]\nv=%d : 1;\n\n");
}

TEST_F(CfgAccess, AMemberOfTheGroupChangesItAndTheFileKeepsTheGroup) {
    EXPECT_EQ(asUser({kCfgGid}, [this] { return readThenSet(main_); }), "read 1; set ok");
    EXPECT_EQ(readFile(main_), "[K]\nv=%d :2;\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(main_.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kCfgGid);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST_F(CfgAccess, AFileOnlyTheGroupMayReadNamesTheGroup) {
    ASSERT_EQ(::chmod(main_.c_str(), 0660), 0);
    const std::string out = asUser({}, [this] { return readThenSet(main_); });
    const std::string group =
        ::getgrgid(kCfgGid) != nullptr ? ::getgrgid(kCfgGid)->gr_name : std::to_string(kCfgGid);
    EXPECT_EQ(out.rfind("init: ", 0), 0u) << out;
    EXPECT_NE(out.find("[Permission denied: " + main_ + " is readable by the group " + group +
                       ", and this user is not in it]"),
              std::string::npos)
        << out;
}

}  // namespace
