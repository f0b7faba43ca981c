// The memory analyser in whole processes started with "-mema": where the record file goes and
// with what mode, that tracing starts only after the time-out, the start-up's failure lines, and
// the record file name's bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "cfg.h"
#include "mem.h"
#include "mem.hpp"
#include "mem_fixture.h"
#include "memrec.hpp"
#include "mmgr.h"

namespace {

using memtest::Child;
using memtest::MemTraceTest;
using memtest::readAll;
namespace fs = std::filesystem;

// Counts matches that may overlap, since each search resumes one character past the last hit:
// countOf("aaa", "aa") finds positions 0 and 1 and returns 2.
int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(MemTraceTest, RecordsBeginAfterTheTimeOutInTheConfiguredFolder) {
    fs::create_directory(dir_ / "logs");
    const std::string cfg = config((dir_ / "logs").string());
    // The time-out "0.2" is the figure echoed as 0.200000 secs below; the body's exit codes 3 and
    // 4, caught by the exit check, tell whether tracing was on too early or never came on within
    // waitForTracing's bound.
    Child c = run(cfg, {"-mema", "0.2"}, [] {
        // Made before the time-out has passed: no record.
        void *early = mem_get(__LINE__, "early", 11);
        if (memi_tracing()) return 3;
        if (!memtest::waitForTracing()) return 4;
        // Both the allocation and the release of this block happen while tracing, so it leaves two
        // lines.
        mem_release(__LINE__, "late", mem_get(__LINE__, "late", 22));
        // Released while tracing, the early block gets a release line but, having been allocated
        // before, no allocation line.
        mem_release(__LINE__, "early", early);
        return 0;
    });
    ASSERT_TRUE(c.exited(0)) << c.out;
    EXPECT_NE(c.out.find("[memi_activateThread is up and sleeping for 0.200000 secs]"),
              std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find("[memory debug is enabled]"), std::string::npos) << c.out;

    const fs::path records = dir_ / "logs" / "memtrace.mem";
    struct stat st {};
    ASSERT_EQ(lstat(records.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // With the child's umask of 022, the file must come out as 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string text = readAll(records);
    // Only an allocation line carries the size before the string argument, so this pattern, size
    // 11 and "early", would match the early block's allocation and nothing else.
    EXPECT_EQ(text.find(":11:early:"), std::string::npos) << text;
    EXPECT_EQ(countOf(text, ":22:late:"), 1) << text;
    EXPECT_EQ(countOf(text, ":late:"), 2) << text;   // its allocation and its release
    EXPECT_EQ(countOf(text, ":early:"), 1) << text;  // the release only
    // Every line is whole and names the thread that made it: the main thread is not registered.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find(":Unknown\n"), std::string::npos);
    // The pooled manager's debug file comes up beside it, empty.
    EXPECT_TRUE(fs::exists(dir_ / "logs" / "memtrace.mmgr"));
}

TEST_F(MemTraceTest, WithoutAFolderTheFilesGoToTheWorkingDirectory) {
    const std::string cfg = config("");
    Child c = run(cfg, {"-mema", "5"}, [] { return 0; });
    ASSERT_TRUE(c.exited(0)) << c.out;
    EXPECT_TRUE(fs::exists(dir_ / "memtrace.mem"));
    EXPECT_TRUE(fs::exists(dir_ / "memtrace.mmgr"));
    // logx.cfg here holds no logFilePath, so the lookup fails and is reported exactly once even
    // though two files are created.
    EXPECT_EQ(countOf(c.out, "[cfg_getValF failed [ "), 1) << c.out;
}

TEST_F(MemTraceTest, NoAnalyserWithoutATimeOutAboveZero) {
    const std::string cfg = config(dir_.string());
    for (const char *timeout : {"0", "-1"}) {
        SCOPED_TRACE(timeout);
        Child c = run(cfg, {"-mema", timeout}, [] { return memi_tracing() ? 3 : 0; });
        ASSERT_TRUE(c.exited(0)) << c.out;
        EXPECT_FALSE(fs::exists(dir_ / "memtrace.mem"));
        EXPECT_FALSE(fs::exists(dir_ / "memtrace.mmgr"));
        // No output naming memi_ at all shows that the activation thread never started.
        EXPECT_EQ(c.out.find("memi_"), std::string::npos) << c.out;
    }
}

TEST_F(MemTraceTest, ARecordFileThatIsALinkIsNotFollowed) {
    fs::create_directory(dir_ / "logs");
    const std::string cfg = config((dir_ / "logs").string());
    std::ofstream(dir_ / "precious") << "keep";
    // Both record names are links to the same outside file; its unchanged content afterwards shows
    // that neither open followed a link.
    fs::create_symlink(dir_ / "precious", dir_ / "logs" / "memtrace.mem");
    fs::create_symlink(dir_ / "precious", dir_ / "logs" / "memtrace.mmgr");
    Child c = run(cfg, {"-mema", "0.01"}, [] { return 0; });
    ASSERT_TRUE(c.exited(0)) << c.out;  // the facilities' failures do not stop start-up
    EXPECT_EQ(readAll(dir_ / "precious"), "keep");
    EXPECT_NE(
        c.out.find("[fopen failed for \"" + (dir_ / "logs" / "memtrace.mem").string() + "\"]"),
        std::string::npos)
        << c.out;
    // Each facility reports its own failure through the log, tagged with the process name.
    EXPECT_NE(c.out.find("  memtrace: 0000: [mem_init failed]"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("  memtrace: 0000: [mem_debug failed]"), std::string::npos) << c.out;
}

TEST_F(MemTraceTest, AFolderThatCannotBeWrittenFailsLoudly) {
    // The folder is never created, so opening a record file inside it fails, yet the child still
    // exits 0.
    const std::string cfg = config((dir_ / "missing").string());
    Child c = run(cfg, {"-mema", "0.01"}, [] { return 0; });
    ASSERT_TRUE(c.exited(0)) << c.out;
    EXPECT_NE(c.out.find("[mem_init failed]"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("[mem_debug failed]"), std::string::npos) << c.out;
}

// The name's bounds, read through the configuration database in this process.
class RecordNameTest : public MemTraceTest {
  protected:
    // Writes the configuration for `folder` and initialises this process's configuration database
    // from it; called again, it reinitialises from the rewritten files.
    void open(const std::string &folder) { ASSERT_EQ(cfg_init(config(folder).c_str()), CFG_OK); }
};

TEST_F(RecordNameTest, TheProcessNameIsCutAndTheFolderNever) {
    CHAR path[kMemrecPathLen];
    // A 130-character folder fits whole, so the short name stays uncut.
    const std::string folder(130, 'f');
    open("/" + folder);
    ASSERT_EQ(memreci_recordFileName("memtrace", ".mem", path), MemrecName::kInFolder);
    EXPECT_EQ(std::string(path), "/" + folder + "/memtrace.mem");

    const std::string longName(40, 'n');
    // With the 40-character name the path reaches the limit: 130 folder characters, two slashes
    // and the five of ".mmgr" leave kMemrecPathLen − 138 characters for the name before the
    // terminator, and the extension is kept whole.
    ASSERT_EQ(memreci_recordFileName(longName.c_str(), ".mmgr", path), MemrecName::kInFolder);
    EXPECT_EQ(std::string(path).size(), kMemrecPathLen - 1);
    EXPECT_EQ(
        std::string(path),
        "/" + folder + "/" + std::string(kMemrecPathLen - 1 - folder.size() - 2 - 5, 'n') + ".mmgr");

    const std::string tooLong(kMemrecPathLen - 6, 'f');  // "/" + it + "/" leaves no room
    open("/" + tooLong);
    // On failure the buffer is left as an empty string, not a partial path.
    EXPECT_EQ(memreci_recordFileName("memtrace", ".mem", path), MemrecName::kFolderTooLong);
    EXPECT_EQ(path[0], '\0');

    open("");
    // Without a folder the bare name and extension are returned, uncut at 40 characters.
    ASSERT_EQ(memreci_recordFileName(longName.c_str(), ".mem", path), MemrecName::kNoFolder);
    EXPECT_EQ(std::string(path), longName + ".mem");
}

TEST_F(RecordNameTest, OnlyARegularFileOfThisUserIsOpened) {
    const fs::path file = dir_ / "x.mem";
    std::ofstream(file) << "old records";
    // Opening an existing regular file truncates it, so old records never mix with new ones.
    FILE *f = memreci_openRecordFile(file.c_str());
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(readAll(file), "");  // emptied

    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    // A FIFO and a directory both exist, yet each is refused.
    EXPECT_EQ(memreci_openRecordFile((dir_ / "fifo").c_str()), nullptr);
    EXPECT_EQ(memreci_openRecordFile(dir_.c_str()), nullptr);
}

}  // namespace
