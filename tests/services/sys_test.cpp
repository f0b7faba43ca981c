// Process start-up in child processes (sys_init changes signal handling, the exit path and the
// thread registry of the whole process): the start-up order and its failure lines, thread lists
// with scheduling attributes from a real configuration database, the registry and its limit,
// marker files, the signal handler and the exit hook, seen on standard output and by a log
// collector stand-in.
#include "sys.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "log.h"
#include "log_fixture.h"
#include "log_internal.h"
#include "mem.h"
#include "mem.hpp"
#include "sys_internal.h"

namespace {

namespace fs = std::filesystem;
using logtest::UdpSink;

// The wait status and the captured output of one child. exited and killedBy decode the status for
// a normal exit with a given code and for death by a given signal.
struct ChildResult {
    int status = 0;
    std::string out;  // standard output
    std::string err;  // standard error
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Reads a whole file as bytes. A file that cannot be opened gives an empty string.
std::string readAll(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Declared ahead so that threadList can default to reportThread before its definition below.
void *reportThread(void *);
std::vector<SYS_THREAD_t> threadList(const std::vector<const char *> &names,
                                     void *(*fn)(void *) = reportThread);

// Each test gets its own temporary directory with full permissions. A child that has dropped
// root's privileges can then still reach the files and folders created here.
class SysTest : public ::testing::Test {
  public:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "systest.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::permissions(dir_, fs::perms::all, fs::perm_options::replace);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The conduits of the process "systest" (collector and log response), the logging keys, and
    // `extra` records.
    std::string config(const std::string &extra, bool withLogKeys = true) {
        std::string text = logtest::udpConduit(0, "logCollectorIn", "logc", collector_.port()) +
                           logtest::udpConduit(1, "admxLogRspIn", "admx", logRsp_.port());
        // Leaving the logging keys out is how the failure test makes log_init fail.
        if (withLogKeys) text += logtest::logSettings("logCollectorIn", "");
        text += extra;
        const fs::path p = dir_ / "main.cfg";
        // Each call rewrites main.cfg from the start, so the file always holds the latest text.
        std::ofstream(p, std::ios::trunc) << text;
        fs::permissions(p, fs::perms::all, fs::perm_options::replace);
        return p.string();
    }

    // The last component of the program path, "systest", is the name the LOAD records' commandLine
    // values are written against. verbose sets the display level; tests pass "0" to quiet the
    // display.
    std::vector<std::string> argv(const std::string &cfg, const std::string &verbose = "255") {
        return {"/opt/station/systest", "-config", cfg, "-log", "255", "-verbose", verbose};
    }

    // Runs body() in a child whose standard output and error go to files; the child ends with
    // body's result unless body ends it otherwise.
    ChildResult run(const std::function<int()> &body) {
        // Flushing before fork keeps the parent's buffered output from being written a second time
        // by the child.
        const fs::path out = dir_ / "child.out", err = dir_ / "child.err";
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            // No core files for the tests whose child dies by a signal.
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            umask(022);  // the modes the tests read are the ones asked for, less this
            // The path is kept in a member so that the pointer handed to sysi_setMarkerDir stays
            // valid for the child's whole life.
            markerPath_ = markerDir().string();
            sysi_setMarkerDir(markerPath_.c_str());
            // exit, not _exit: the exit hook runs as in a real process.
            std::exit(body());
        }
        // The parent waits for the child, then reads what the child wrote to the two files.
        ChildResult r;
        waitpid(pid, &r.status, 0);
        r.out = readAll(out);
        r.err = readAll(err);
        return r;
    }

    // sys_init as the process entry calls it, with `args`.
    static int init(std::vector<std::string> args, SYS_THREAD_t *list = nullptr) {
        std::vector<CHAR *> ptrs;
        for (auto &a : args) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        CLP_INFO_t clp;
        return static_cast<int>(sys_init("systest", 77, static_cast<SINT32>(args.size()),
                                         ptrs.data(), &clp, nullptr, 1, list));
    }

    // Every record the collector has received, as decoded record lines.
    std::vector<LogRecord> records() {
        std::vector<LogRecord> out;
        while (auto d = collector_.receive(100)) {
            LogRecord rec;
            std::string why;
            if (logi_decodeRecord(*d, rec, why)) out.push_back(rec);
        }
        return out;
    }
    bool collectorGot(const std::string &text) {
        for (const LogRecord &r : records())
            if (r.text.find(text) != std::string::npos) return true;
        return false;
    }

    fs::path markerDir() const { return dir_ / "iboc-proc"; }

    // sys_init with the thread "alpha" in its list, waiting for it.
    ChildResult runOneThread() {
        // A board type is included, because without it no thread starts.
        const std::string cfg = config("[HARDWARE]\nmotherboard=\"PC1\"\n\n");
        return run([&] {
            auto list = threadList({"alpha"});
            if (init(argv(cfg), list.data()) != SYS_OK) return 10;
            sys_joinThreads(list.data());
            return 0;
        });
    }

    fs::path dir_;
    std::string markerPath_;
    UdpSink collector_;
    UdpSink logRsp_;
};

// The motherboard record; ThreadsNeedTheBoardType shows that sys_setupThreads starts nothing
// without it.
const std::string kHardware = "[HARDWARE]\nmotherboard=\"PC1\"\n\n";

// For example, loadRecord(0, "systest", {"alpha=\"10\""}) gives
// "[LOAD/PROCESS0]\ncommandLine=\"systest\"\nalpha=\"10\"\n\n".
std::string loadRecord(int n, const std::string &commandLine,
                       const std::vector<std::string> &elements) {
    std::string s =
        "[LOAD/PROCESS" + std::to_string(n) + "]\ncommandLine=\"" + commandLine + "\"\n";
    for (const auto &e : elements) s += e + "\n";
    return s + "\n";
}

// Thread bodies: report the registered name and the scheduling policy on standard output.
void *reportThread(void *) {
    // On Linux, policy 0 is SCHED_OTHER, the default time-sharing policy. The tests look for
    // "policy=0" whenever a thread runs with default attributes.
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    std::printf("thread=%s policy=%d priority=%d\n", sys_getThreadName(), policy,
                param.sched_priority);
    std::fflush(stdout);
    return nullptr;
}

// Each entry is zero-initialised, so arg is null, and gets its name and body. The list ends with
// an entry named SYS_END_LIST_NAME. The names point into the caller's strings, which must outlive
// the list.
std::vector<SYS_THREAD_t> threadList(const std::vector<const char *> &names, void *(*fn)(void *)) {
    std::vector<SYS_THREAD_t> list;
    for (const char *n : names) {
        SYS_THREAD_t e{};
        e.name = const_cast<CHAR *>(n);
        e.func = fn;
        list.push_back(e);
    }
    SYS_THREAD_t end{};
    end.name = const_cast<CHAR *>(SYS_END_LIST_NAME);
    list.push_back(end);
    return list;
}

// Drops root's privileges in a child, so that real-time scheduling is refused as for any user.
void dropPrivileges() {
    // Only root drops privileges; any other user is refused real-time scheduling anyway. Groups
    // and gid change before uid, since after setresuid the process may no longer change them.
    // 65534 is used when there is no "nobody" entry.
    if (geteuid() == 0) {
        const passwd *nobody = getpwnam("nobody");
        const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
        (void)!setgroups(0, nullptr);
        (void)!setresgid(uid, uid, uid);
        (void)!setresuid(uid, uid, uid);
    }
}

// The main thread is not in the list, so its name is "Unknown", and the registry counts only the
// two listed threads.
TEST_F(SysTest, InitStartsThreadsThatAreRegisteredAndMarked) {
    const std::string cfg = config(kHardware);
    ChildResult r = run([&] {
        auto list = threadList({"alpha", "beta"});
        if (init(argv(cfg), list.data()) != SYS_OK) return 10;
        sys_joinThreads(list.data());
        std::printf("main=%s\n", sys_getThreadName());
        SYS_STAT_t stat{};
        sys_stat(&stat);
        std::printf("count=%u init=%d\n", stat.threadCount, stat.init);
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("thread=alpha policy=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("thread=beta policy=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("main=Unknown"), std::string::npos);
    EXPECT_NE(r.out.find("count=2 init=1"), std::string::npos);
    EXPECT_NE(r.out.find("       sys: "), std::string::npos);
    EXPECT_NE(r.out.find("[starting thread alpha]"), std::string::npos);
    EXPECT_NE(r.out.find("[warning: no thread attributes found in db for alpha]"),
              std::string::npos);
    // The exit hook, under the caller's file name and line 0.
    EXPECT_TRUE(r.out.ends_with("   systest: 0000: [exit]\n")) << r.out;

    // Marker folder (0744) and one empty marker file per thread (0644).
    struct stat st {};
    // The marker folder's mode is checked after the umask of 022 that run() set in the child.
    ASSERT_EQ(stat(markerDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744u);
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(markerDir())) {
        names.push_back(e.path().filename().string());
        EXPECT_EQ(fs::file_size(e.path()), 0u);
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    ASSERT_EQ(names.size(), 2u);
    for (const auto &n : names) EXPECT_TRUE(n.ends_with(".alpha") || n.ends_with(".beta")) << n;

    // The collector got the file-only start-up line with the thread's kernel id.
    const auto recs = records();
    bool started = false, exitSeen = false;
    for (const auto &rec : recs) {
        if (rec.text.find("and thread name alpha]") != std::string::npos) started = true;
        if (rec.text == "   systest: 0000: [exit]") exitSeen = true;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(exitSeen);
}

// The thread body is a captureless lambda turned into a function pointer with unary plus. The
// stream is static so the lambda can use it without a capture. The trace must name the registered
// thread, never "Unknown".
TEST_F(SysTest, MemoryRecordsNameTheRegisteredThread) {
    const std::string cfg = config(kHardware);
    const fs::path trace = dir_ / "trace.mem";
    ChildResult r = run([&] {
        static FILE *stream = std::fopen(trace.c_str(), "w");
        auto body = +[](void *) -> void * {
            memi_setRecordStream(stream);
            mem_ctrl(MEM_CONTROL_DEBUG_ENABLE);
            mem_release(__LINE__, "t", mem_get(__LINE__, "t", 8));
            mem_ctrl(MEM_CONTROL_DEBUG_DISABLE);
            std::fflush(stream);
            return nullptr;
        };
        auto list = threadList({"memthread"}, body);
        if (init(argv(cfg, "0"), list.data()) != SYS_OK) return 10;
        sys_joinThreads(list.data());
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out;
    const std::string text = readAll(trace);
    EXPECT_NE(text.find(":memthread\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Unknown"), std::string::npos) << text;
}

// One start-up failure: how its -config file is made and the text expected on each stream. An
// empty text matches any output.
struct InitFailure {
    const char *what;
    std::function<std::string(SysTest &)> config;  // the -config file
    const char *out;                               // on standard output
    const char *err;                               // on standard error
};

// Each case exits with SYS_ERROR, and writes its failure line to standard output or, for log_init,
// to standard error.
TEST_F(SysTest, InitFailuresEndWithTheirLine) {
    const InitFailure cases[] = {
        {"no database", [](SysTest &t) { return (t.dir_ / "missing.cfg").string(); },
         "[systest:77: cfg_init failed: cfg:", ""},
        {"no conduit of this process",
         [](SysTest &t) {
             const fs::path p = t.dir_ / "other.cfg";
             std::ofstream(p) << logtest::udpConduit(0, "x", "someone", 9, "nobody");
             return p.string();
         },
         "[systest:77: ipc_init failed: ", ""},
        {"no log response conduit",
         [](SysTest &t) {
             const fs::path p = t.dir_ / "nolog.cfg";
             std::ofstream(p) << logtest::udpConduit(0, "x", "someone", 9);
             return p.string();
         },
         "[systest:77: ipc_open failed: ipc:", ""},
        {"no logging keys", [](SysTest &t) { return t.config("", false); }, "", "systest:77:sys:"},
    };
    for (const InitFailure &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cfg = c.config(*this);
        ChildResult r = run([&] { return init(argv(cfg)); });
        EXPECT_TRUE(r.exited(SYS_ERROR)) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The log_init line on standard error carries the log module's own error line.
    ChildResult r = run([&] { return init(argv(config("", false))); });
    EXPECT_NE(r.err.find(": log_init failed - log:"), std::string::npos) << r.err;
}

// sys_init is given no list and succeeds. The later sys_setupThreads, without a board type,
// returns 1, registers nothing and runs no thread.
TEST_F(SysTest, ThreadsNeedTheBoardType) {
    const std::string cfg = config("");
    ChildResult r = run([&] {
        auto list = threadList({"alpha", "beta"});
        if (init(argv(cfg)) != SYS_OK) return 10;
        const UINT32 rc = sys_setupThreads(list.data());
        SYS_STAT_t stat{};
        sys_stat(&stat);
        std::printf("rc=%u count=%u\n", rc, stat.threadCount);
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_NE(r.out.find("rc=1 count=0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("thread="), std::string::npos);
    EXPECT_NE(r.out.find("[cfg_getVal failed: cfg:"), std::string::npos);
    EXPECT_NE(r.out.find("thread alpha and the rest of its list not started"), std::string::npos);
}

// On PC1 a two-entry list takes its first entry; on STL2 it takes its second. A one-entry list on
// STL2 finds no attributes. Records of another command line are skipped, and a later matching
// record overrides an earlier one.
TEST_F(SysTest, SchedulingAttributesFromTheDatabase) {
    struct Case {
        const char *what;
        std::string board;
        std::vector<std::string> records;  // LOAD/PROCESS records
        bool privileged;
        const char *expectOut;  // on standard output
        const char *absent;     // must not be on standard output
    } cases[] = {
        {"time-slice",
         "PC1",
         {loadRecord(0, "systest -config", {"alpha=\"0_time-slice\""})},
         true,
         "thread=alpha policy=0 priority=0",
         "warning: no thread attributes"},
        {"no policy word",
         "PC1",
         {loadRecord(0, "systest", {"alpha=\"10\""})},
         true,
         "[warning: no thread attributes found in db for alpha]",
         nullptr},
        {"refused real-time policy",
         "PC1",
         {loadRecord(0, "systest", {"alpha=\"10_round-robin\""})},
         false,
         "[scheduling attributes of alpha refused [Operation not permitted], starting it with the "
         "default attributes]",
         nullptr},
        {"list, first entry off STL2",
         "PC1",
         {loadRecord(0, "systest", {"alpha=(2)%s : 0_time-slice, 5_first-in-first-out;"})},
         false,
         "thread=alpha policy=0",
         "refused"},
        {"list, second entry on STL2",
         "STL2",
         {loadRecord(0, "systest", {"alpha=(2)%s : 0_time-slice, 5_first-in-first-out;"})},
         false,
         "[scheduling attributes of alpha refused",
         nullptr},
        {"one-entry list",
         "STL2",
         {loadRecord(0, "systest", {"alpha=(1)%s : 0_time-slice;"})},
         true,
         "[warning: no thread attributes found in db for alpha]",
         nullptr},
        {"other process's record is skipped",
         "PC1",
         {loadRecord(0, "otherproc", {"alpha=\"5_first-in-first-out\""}),
          loadRecord(1, "systest", {"alpha=\"0_time-slice\""})},
         false,
         "thread=alpha policy=0",
         "refused"},
        {"last matching record wins",
         "PC1",
         {loadRecord(0, "systest", {"alpha=\"0_time-slice\""}),
          loadRecord(1, "systest", {"alpha=\"5_first-in-first-out\""})},
         false,
         "[scheduling attributes of alpha refused",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string extra = "[HARDWARE]\nmotherboard=\"" + c.board + "\"\n\n";
        for (const auto &rec : c.records) extra += rec;
        const std::string cfg = config(extra);
        ChildResult r = run([&] {
            if (init(argv(cfg)) != SYS_OK) return 10;
            // Privileges are dropped after sys_init but before the thread starts, so real-time
            // policies are refused with EPERM.
            if (!c.privileged) dropPrivileges();
            auto list = threadList({"alpha"});
            sys_setupThreads(list.data());
            sys_joinThreads(list.data());
            return 0;
        });
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        EXPECT_NE(r.out.find(c.expectOut), std::string::npos) << r.out;
        if (c.absent != nullptr) {
            EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
        }
        // In every case alpha still runs, with policy 0 when the asked-for attributes were refused
        // or missing.
        EXPECT_NE(r.out.find("thread=alpha policy=0"), std::string::npos)
            << "the thread runs, with the default policy when refused\n"
            << r.out;
    }
}

// An unknown policy word ends the process with exit code 1 inside sys_setupThreads: the body's
// return 0 is never reached, and alpha never reports.
TEST_F(SysTest, UnknownPolicyWordEndsTheProcess) {
    const std::string cfg = config(kHardware + loadRecord(0, "systest", {"alpha=\"3_sideways\""}));
    ChildResult r = run([&] {
        if (init(argv(cfg)) != SYS_OK) return 10;
        auto list = threadList({"alpha"});
        sys_setupThreads(list.data());
        return 0;
    });
    EXPECT_TRUE(r.exited(1)) << r.out;
    EXPECT_NE(r.out.find("[invalid policy sideways]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("thread=alpha"), std::string::npos);
}

// Each thread checks its own registered name while the others start and look theirs up.
std::atomic<int> g_nameMismatches{0};
// Looks up its registered name 200 times while other threads register, counting every lookup that
// does not match the name passed in arg.
void *checkName(void *arg) {
    const char *want = static_cast<const char *>(arg);
    for (int i = 0; i < 200; ++i)
        if (std::string(sys_getThreadName()) != want) g_nameMismatches.fetch_add(1);
    return nullptr;
}

// 25 threads fill the registry. Joined threads stay counted, so a 26th is refused with 2 and the
// count stays at 25. The names are static so their strings outlive the threads.
TEST_F(SysTest, RegistryHolds25ThreadsAndRefusesThe26th) {
    const std::string cfg = config(kHardware);
    ChildResult r = run([&] {
        if (init(argv(cfg, "0")) != SYS_OK) return 10;
        static std::vector<std::string> names;
        for (int i = 0; i < 25; ++i) names.push_back("worker" + std::to_string(i));
        std::vector<const char *> ptrs;
        for (auto &n : names) ptrs.push_back(n.c_str());
        auto list = threadList(ptrs, checkName);
        // threadList leaves arg null, so each entry's own name is set afterwards for checkName to
        // compare against.
        for (size_t i = 0; i < names.size(); ++i) list[i].arg = names[i].data();
        if (sys_setupThreads(list.data()) != SYS_OK) return 11;
        sys_joinThreads(list.data());
        auto extra = threadList({"extra"});
        const UINT32 rc = sys_setupThreads(extra.data());
        SYS_STAT_t stat{};
        sys_stat(&stat);
        std::printf("rc=%u count=%u mismatches=%d\n", rc, stat.threadCount,
                    g_nameMismatches.load());
        CHAR *text = nullptr;
        sys_error(nullptr, &text);
        std::printf("error=%s\n", text);
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("rc=2 count=25 mismatches=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[thread registry full (25 threads), thread extra not started]"),
              std::string::npos);
    EXPECT_EQ(r.out.find("thread=extra"), std::string::npos);
}

// When the marker folder is a symbolic link, opening the marker fails, nothing is created in the
// link's target, and the thread still runs.
TEST_F(SysTest, MarkerFolderThatIsALinkIsNotFollowed) {
    const fs::path target = dir_ / "elsewhere";
    fs::create_directory(target);
    fs::create_directory_symlink(target, markerDir());
    ChildResult r = runOneThread();
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_NE(r.out.find("open call failed for " + markerDir().string() + "/"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_empty(target)) << "nothing was created through the link";
    EXPECT_NE(r.out.find("thread=alpha"), std::string::npos) << "the thread still runs";
}

// The folder is handed to uid 65534, so it is not owned by the child, which runs as root. The
// marker is refused, and the folder stays empty.
TEST_F(SysTest, MarkerFolderOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another account";
    fs::create_directory(markerDir());
    ASSERT_EQ(chown(markerDir().c_str(), 65534, 65534), 0);
    ChildResult r = runOneThread();
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_NE(r.out.find("file [the folder does not belong to this user]]"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_empty(markerDir()));
}

// SIGABRT: its default ends the process with a core image, and the sanitizers leave it alone
// (they install their own handlers for SIGSEGV, SIGBUS and SIGFPE).
void *raiseAbort(void *) {
    raise(SIGABRT);
    return nullptr;
}

// A SIGABRT raised in "crasher" is logged on standard output and sent to the collector with
// guiErrDisp 1 and from "systest". The process then dies by SIGABRT, and no exit hook runs.
TEST_F(SysTest, FatalSignalIsLoggedThenEndsTheProcessAsByDefault) {
    const std::string cfg = config(kHardware);
    ChildResult r = run([&] {
        auto list = threadList({"crasher"}, raiseAbort);
        if (init(argv(cfg), list.data()) != SYS_OK) return 10;
        sys_joinThreads(list.data());
        return 0;
    });
    EXPECT_TRUE(r.killedBy(SIGABRT)) << r.status << r.out;
    const std::string line = "   systest: 0000: [signal - 06 - SIGIOT - Aborted from crasher]";
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
    bool sent = false;
    for (const auto &rec : records())
        if (rec.kind == LOGX_PRINT_ID && rec.text == line) {
            sent = true;
            EXPECT_EQ(rec.guiErrDisp, 1u);
            EXPECT_EQ(rec.from, "systest");
        }
    EXPECT_TRUE(sent) << "the signal record reached the collector";
    EXPECT_EQ(r.out.find("[exit]"), std::string::npos) << "no exit hook after a fatal signal";
}

// Signals sent from the unregistered main thread are logged "from Unknown". The default action
// then follows: SIGCHLD's default is to ignore it, so that child exits 0 after a second, also
// logged, delivery.
TEST_F(SysTest, SignalsFromTheMainThreadAndTheirDefaults) {
    const std::string cfg = config(kHardware);
    struct Case {
        int sig;
        const char *line;
        bool endsProcess;
    } cases[] = {
        {SIGTERM, "[signal - 15 - SIGTERM - Terminated from Unknown]", true},
        {SIGUSR2, "[signal - 12 - SIGUSR2 - User defined signal 2 from Unknown]", true},
        {SIGCHLD, "[signal - 17 - SIGCHLD - Child exited from Unknown]", false},
        {SIGHUP, "[signal - 01 - SIGHUP - Hangup from Unknown]", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sig);
        ChildResult r = run([&] {
            if (init(argv(cfg)) != SYS_OK) return 10;
            kill(getpid(), c.sig);
            // A second delivery finds the handler installed again.
            if (!c.endsProcess) kill(getpid(), c.sig);
            return 0;
        });
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        if (c.endsProcess) {
            EXPECT_TRUE(r.killedBy(c.sig)) << r.status;
        } else {
            EXPECT_TRUE(r.exited(0));
            const size_t first = r.out.find(c.line);
            EXPECT_NE(r.out.find(c.line, first + 1), std::string::npos) << r.out;
        }
    }
}

// SIGPIPE is logged to the collector only. The write fails with EPIPE, and the process goes on.
TEST_F(SysTest, BrokenPipeIsLoggedAndTheWriteFails) {
    const std::string cfg = config(kHardware);
    ChildResult r = run([&] {
        if (init(argv(cfg)) != SYS_OK) return 10;
        int fds[2];
        if (pipe(fds) != 0) return 11;
        close(fds[0]);
        const ssize_t n = write(fds[1], "x", 1);
        std::printf("write=%zd errno=%d\n", n, errno);
        return 0;
    });
    EXPECT_TRUE(r.exited(0)) << r.status << r.out;
    // To the collector only: standard output could be the broken pipe itself.
    EXPECT_EQ(r.out.find("SIGPIPE"), std::string::npos) << r.out;
    EXPECT_TRUE(collectorGot("[signal - 13 - SIGPIPE - Broken pipe from Unknown]"));
    EXPECT_NE(r.out.find("write=-1 errno=" + std::to_string(EPIPE)), std::string::npos) << r.out;
}

TEST_F(SysTest, StandardOutputThatIsABrokenPipeDoesNotLoop) {
    const std::string cfg = config(kHardware);
    ChildResult r = run([&] {
        if (init(argv(cfg)) != SYS_OK) return 10;
        int fds[2];
        if (pipe(fds) != 0) return 11;
        close(fds[0]);
        // The real standard output is saved so it can be restored for the final line.
        const int saved = dup(1);
        dup2(fds[1], 1);
        // Every display line now hits the broken pipe.
        for (int i = 0; i < 3; ++i) log_print(1, "x", LOG_LEVEL_ALWAYS, "into a broken pipe %d", i);
        std::fflush(stdout);
        dup2(saved, 1);
        std::printf("still running\n");
        return 0;
    });
    EXPECT_TRUE(r.exited(0)) << r.status;
    EXPECT_NE(r.out.find("still running"), std::string::npos) << r.out;
    // The display lines are lost in the pipe, but the collector still gets each record, up to the
    // last.
    EXPECT_TRUE(collectorGot("[into a broken pipe 2]"));
}

TEST_F(SysTest, SysCtrlPutsBackAndReinstallsTheHandler) {
    const std::string cfg = config(kHardware);
    ChildResult r = run([&] {
        if (init(argv(cfg)) != SYS_OK) return 10;
        SINT32 sig = SIGCHLD;
        SINT32 outOfRange = 40, kill9 = SIGKILL;
        // Signal 40 and SIGKILL both give 1 from sys_ctrl.
        std::printf("ranges=%u,%u\n", sys_ctrl(SYS_CTRL_UNREG_SIG_HANDLER, &outOfRange),
                    sys_ctrl(SYS_CTRL_REG_SIG_HANDLER, &kill9));
        sys_ctrl(SYS_CTRL_UNREG_SIG_HANDLER, &sig);
        // A SIGCHLD sent with the handler put back would be logged before "between". The check at
        // the end requires the first SIGCHLD in the output to come after it.
        kill(getpid(), SIGCHLD);  // the default: ignored, nothing logged
        std::printf("between\n");
        std::fflush(stdout);
        sys_ctrl(SYS_CTRL_REG_SIG_HANDLER, &sig);
        kill(getpid(), SIGCHLD);
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_NE(r.out.find("ranges=1,1"), std::string::npos);
    const size_t between = r.out.find("between\n");
    ASSERT_NE(between, std::string::npos);
    EXPECT_EQ(r.out.find("SIGCHLD"), r.out.find("SIGCHLD", between)) << r.out;
    EXPECT_NE(r.out.find("SIGCHLD", between), std::string::npos) << r.out;
}

// holdThread spins until this is cleared, keeping "sleeper" alive and registered while the
// schedule calls run.
std::atomic<bool> g_hold{true};
void *holdThread(void *) {
    while (g_hold.load()) usleep(1000);
    return nullptr;
}

TEST_F(SysTest, ScheduleOfRegisteredThreads) {
    const std::string cfg = config(kHardware);
    ChildResult r = run([&] {
        if (init(argv(cfg, "0")) != SYS_OK) return 10;
        dropPrivileges();
        auto list = threadList({"sleeper"}, holdThread);
        sys_setupThreads(list.data());
        while (sysi_threadCount() < 1) usleep(1000);
        SINT32 policy = -1, priority = -1;
        UINT32 rc = sys_getSchedule("sleeper", &policy, &priority);
        std::printf("get=%u policy=%d priority=%d\n", rc, policy, priority);
        policy = priority = 42;
        rc = sys_getSchedule("nobody", &policy, &priority);
        std::printf("unknown=%u untouched=%d\n", rc, policy == 42 && priority == 42);
        std::printf("set=%u\n", sys_setSchedule("sleeper", SYS_SCHED_TIME_SLICE, 0));
        std::printf("bad=%u\n", sys_setSchedule("sleeper", 5, 0));
        std::printf("refused=%u\n", sys_setSchedule("sleeper", SYS_SCHED_RR, 10));
        std::printf("nothread=%u\n", sys_setSchedule("nobody", SYS_SCHED_RR, 10));
        g_hold = false;
        sys_joinThreads(list.data());
        return 0;
    });
    ASSERT_TRUE(r.exited(0)) << r.out;
    // The expected results: get and an unknown thread give 1, and the unknown thread leaves the
    // outputs untouched. Time-slice gives 1. Policy 5 and the refused round-robin give 2, each
    // with its log line. An unknown thread's set gives 1.
    for (const char *want : {"get=1 policy=0 priority=0", "unknown=1 untouched=1", "set=1", "bad=2",
                             "refused=2", "nothread=1", "[invalid policy value(5) received]",
                             "[pthread_setschedparam failed [ Operation not permitted ]]"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

// sys_stopThreads ends the child by SIGKILL, so pause() and return 0 are never reached.
TEST_F(SysTest, StopThreadsEndsTheProcess) {
    const std::string cfg = config(kHardware);
    ChildResult r = run([&] {
        if (init(argv(cfg, "0")) != SYS_OK) return 10;
        auto list = threadList({"sleeper"}, holdThread);
        sys_setupThreads(list.data());
        sys_stopThreads(list.data());
        pause();
        return 0;
    });
    EXPECT_TRUE(r.killedBy(SIGKILL)) << r.status;
    // These two calls run in the test process itself: a null list gives SYS_OK for stop and
    // SYS_ERROR for setup.
    EXPECT_EQ(sys_stopThreads(nullptr), SYS_OK);
    EXPECT_EQ(sys_setupThreads(nullptr), SYS_ERROR);
}

}  // namespace
