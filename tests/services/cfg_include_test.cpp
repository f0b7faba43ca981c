// cfg_init and the include files: the read-only cache, the read-write include list with its base
// folder, the search orders of cfg_getVal, cfg_getValF and cfg_setVal, and start-up failures.
#include <unistd.h>

#include <string>

#include "cfg_fixture.h"

namespace {

using cfgtest::errorLine;
using cfgtest::readFile;

std::string line(const std::string &msg) {
    return "cfg:L: [" + msg + "]";
}

// The value of element "v" of record "K" as cfg_getVal (or cfg_getValF with `file`) sees it;
// "-" when the lookup fails.
std::string valueOf(const char *file = nullptr, const char *element = "v") {
    CHAR *text = nullptr;
    const UINT32 rc = file == nullptr ? cfg_getVal("K", element, &text, nullptr)
                                      : cfg_getValF(file, "K", element, &text, nullptr);
    if (rc != CFG_OK) return "-";
    std::string v = text;
    cfg_free(&text);
    return v;
}

std::string record(const std::string &value) {
    return "[K]\nv=\"" + value + "\"\n\n";
}

// Runs with the working folder changed, put back afterwards.
class Cwd {
  public:
    explicit Cwd(const cfgtest::fs::path &to) : old_(cfgtest::fs::current_path()) {
        cfgtest::fs::current_path(to);
    }
    ~Cwd() { cfgtest::fs::current_path(old_); }

  private:
    cfgtest::fs::path old_;
};

class CfgInclude : public cfgtest::TempDir {};

TEST_F(CfgInclude, BaseFolderOfReadWriteIncludes) {
    const std::string lists = "[INCLUDES/RW]\nfn1=\"extra.cfg\"\n\n";
    // Decoys where a wrong folder would lead.
    file("extra.cfg", record("top folder"));
    file("cfg/extra.cfg", record("cfg folder"));
    file("etc/app/extra.cfg", record("app folder"));
    file("elsewhere/extra.cfg", record("given folder"));
    const std::string absMain = path("etc/app/main.cfg").string();
    const std::string given = path("elsewhere").string() + "/";
    struct {
        const char *what;
        std::string base;  // the "base" element, empty for none
        std::string main;  // main file name as given to cfg_init
        const char *expected;
    } cases[] = {
        {"./ with an absolute main file", "./", absMain, "app folder"},
        {"./ with a relative main file", "./", "cfg/main.cfg", "cfg folder"},
        {"./ with a bare main file name", "./", "main.cfg", "top folder"},
        {"a folder with a slash, used as it stands", given, "cfg/main.cfg", "given folder"},
        {"a value without a slash means no folder", "conf", "cfg/main.cfg", "top folder"},
        {"no base element", "", "cfg/main.cfg", "top folder"},
    };
    Cwd cwd(dir_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = lists;
        if (!c.base.empty()) text += "[INCLUDE/PARAMS]\nbase=\"" + c.base + "\"\n\n";
        cfgtest::writeFile(c.main, text);
        ASSERT_EQ(cfg_init(c.main.c_str()), CFG_OK) << errorLine();
        EXPECT_EQ(valueOf(), c.expected);
    }
}

TEST_F(CfgInclude, SearchOrders) {
    const std::string logx = file("opt/conf/logx.cfg", "[K]\nv=\"logx\"\nlogOnly=\"l\"\n\n");
    const std::string ro2 = file("ro2.cfg", "[K]\nv=\"ro2\"\nro2Only=\"r\"\n\n");
    file("rw1.cfg", "[K]\nv=\"rw1\"\nrwOnly=\"one\"\n\n");
    file("rw2.cfg", "[K]\nrwOnly=\"two\"\nrw2Only=\"two\"\n\n");
    const std::string main = open(
        "[INCLUDE/PARAMS]\nbase=\"./\"\n\n"
        "[INCLUDES/RD]\nfn2=\"" +
        ro2 + "\"\nfn1=\"" + logx +
        "\"\n\n"
        "[INCLUDES/RW]\nfn7=\"rw2.cfg\"\nfn3=\"rw1.cfg\"\n\n" +
        record("main"));

    // Read-only includes first, in index order; then the main file and the read-write includes.
    EXPECT_EQ(valueOf(), "logx");
    EXPECT_EQ(valueOf(nullptr, "ro2Only"), "r");
    EXPECT_EQ(valueOf(nullptr, "rwOnly"), "one");
    EXPECT_EQ(valueOf(nullptr, "rw2Only"), "two");

    // The named include by its base name, then the read-write files only.
    EXPECT_EQ(valueOf("logx.cfg"), "logx");
    EXPECT_EQ(valueOf("ro2.cfg"), "ro2");
    EXPECT_EQ(valueOf("nosuch.cfg"), "main");
    EXPECT_EQ(valueOf("logx.cfg", "rwOnly"), "one");
    EXPECT_EQ(valueOf("logx.cfg", "ro2Only"), "-");
    EXPECT_EQ(errorLine(), line(" [K]ro2Only= - Element not found "));
    const std::string longName(300, 'n');
    EXPECT_EQ(valueOf(longName.c_str()), "main");

    // The rewrite goes to the first read-write file; lookups keep the cached value.
    ASSERT_EQ(cfg_setVal("K", "v", "changed", 1), CFG_OK);
    EXPECT_EQ(readFile(main).find("[K]\nv=\"changed\"\n\n") != std::string::npos, true);
    EXPECT_EQ(valueOf(), "logx");
    EXPECT_EQ(readFile(logx), "[K]\nv=\"logx\"\nlogOnly=\"l\"\n\n");
    EXPECT_EQ(cfg_setVal("K", "logOnly", "x", 1), CFG_ERROR);
    EXPECT_EQ(errorLine(), line(" [K]logOnly= - Element not found "));
}

TEST_F(CfgInclude, CacheIsReadOnceAndEmptyIncludesAreSkipped) {
    const std::string ro = file("ro.cfg", record("cached"));
    const std::string empty = file("empty.cfg", "");
    open("[INCLUDES/RD]\nfn1=\"" + empty + "\"\nfn2=\"" + ro + "\"\n\n" + record("main"));
    EXPECT_EQ(valueOf(), "cached");
    cfgtest::writeFile(ro, record("changed on disk"));
    EXPECT_EQ(valueOf(), "cached");
    EXPECT_EQ(valueOf("empty.cfg"), "main");
}

TEST_F(CfgInclude, StartUpFailures) {
    EXPECT_EQ(cfg_init(nullptr), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error initializing configuration data base"));
    EXPECT_EQ(cfg_init(""), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error initializing configuration data base"));

    const std::string missing = path("missing.cfg").string();
    EXPECT_EQ(cfg_init(missing.c_str()), CFG_ERROR);
    EXPECT_EQ(errorLine(),
              line("file open failed for " + missing + " [No such file or directory]"));
    CFG_STAT_t stat;
    cfg_stat(&stat);
    EXPECT_EQ(stat.init, 0);
    EXPECT_EQ(std::string(stat.fileName), missing);

    const std::string noRo = path("no-ro.cfg").string();
    const std::string main1 = file("main1.cfg", "[INCLUDES/RD]\nfn4=\"" + noRo + "\"\n\n");
    EXPECT_EQ(cfg_init(main1.c_str()), CFG_ERROR);
    EXPECT_EQ(errorLine(),
              line("error accessing configuration database file for " +
                   line("file open failed for " + noRo + " [No such file or directory]")));

    const std::string tooLarge = file("large.cfg", std::string(70000, '#'));
    const std::string main2 = file("main2.cfg", "[INCLUDES/RD]\nfn1=\"" + tooLarge + "\"\n\n");
    EXPECT_EQ(cfg_init(main2.c_str()), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error accessing configuration database file for " +
                                line("error \"" + tooLarge + "\" file size >= 65536")));
}

TEST_F(CfgInclude, MissingReadWriteIncludeFailsAfterAllIndices) {
    file("present.cfg", record("present"));
    const std::string main = path("main.cfg").string();
    file("main.cfg",
         "[INCLUDE/PARAMS]\nbase=\"./\"\n\n[INCLUDES/RW]\nfn1=\"gone1.cfg\"\nfn2=\"present.cfg\"\n"
         "fn128=\"gone128.cfg\"\n\n");
    EXPECT_EQ(cfg_init(main.c_str()), CFG_ERROR);
    const std::string gone = path("gone128.cfg").string();
    EXPECT_EQ(errorLine(), line("error accessing configuration database file for " +
                                line("CDB file = " + gone + " - could not be openned")));
    CFG_STAT_t stat;
    cfg_stat(&stat);
    EXPECT_EQ(stat.init, 0);
    // The includes that opened are still searched.
    EXPECT_EQ(valueOf(), "present");
}

TEST_F(CfgInclude, AtMost127ReadWriteIncludes) {
    std::string lists = "[INCLUDE/PARAMS]\nbase=\"./\"\n\n[INCLUDES/RW]\n";
    for (int i = 1; i <= 128; ++i) {
        const std::string name = "inc" + std::to_string(i) + ".cfg";
        file(name, "[K]\nv" + std::to_string(i) + "=\"" + std::to_string(i) + "\"\n\n");
        lists += "fn" + std::to_string(i) + "=\"" + name + "\"\n";
    }
    const std::string main = file("main.cfg", lists + "\n");
    EXPECT_EQ(cfg_init(main.c_str()), CFG_ERROR);
    EXPECT_EQ(errorLine(), line("error accessing configuration database file for " +
                                line("CDB file = " + path("inc128.cfg").string() +
                                     " - too many read-write includes")));
    EXPECT_EQ(valueOf(nullptr, "v127"), "127");
    EXPECT_EQ(valueOf(nullptr, "v128"), "-");
}

TEST_F(CfgInclude, LookupsBeforeInitSearchOnlyTheCache) {
    // A fresh cfg_init that fails before building the file list leaves nothing to search.
    const std::string main = file("main.cfg", "[INCLUDES/RD]\nfn1=\"" + path("gone.cfg").string() +
                                                  "\"\n\n" + record("main"));
    EXPECT_EQ(cfg_init(main.c_str()), CFG_ERROR);
    cfg_stat(nullptr);  // a known error line
    const std::string before = errorLine();
    EXPECT_EQ(valueOf(), "-");
    EXPECT_EQ(errorLine(), before);
    EXPECT_EQ(cfgtest::errorCode(), CFG_ERROR);
}

}  // namespace

namespace {

// Anything but a regular file is refused with the open error, so that a FIFO in place of a
// database file cannot hang a lookup (opened for writing too, the process would be its own
// writer and wait for ever).
class CfgFifo : public cfgtest::TempDir {
  protected:
    std::string fifo(const std::string &name) const {
        const std::string p = path(name).string();
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
        return p;
    }
    static std::string refused(const std::string &name) {
        return "file open failed for " + name + " [not a regular file]";
    }
};

TEST_F(CfgFifo, MainFileIncludesAndLookupsRefuseAFifo) {
    const std::string mainFifo = fifo("fifo.cfg");
    EXPECT_EQ(cfg_init(mainFifo.c_str()), CFG_ERROR);
    EXPECT_EQ(cfgtest::errorLine(), "cfg:L: [" + refused(mainFifo) + "]");

    const std::string ro = fifo("ro.cfg");
    const std::string withRo = file("withro.cfg", "[INCLUDES/RD]\nfn1=\"" + ro + "\"\n\n");
    EXPECT_EQ(cfg_init(withRo.c_str()), CFG_ERROR);
    EXPECT_NE(cfgtest::errorLine().find(refused(ro)), std::string::npos) << cfgtest::errorLine();

    // A read-write file that turns into a FIFO after start-up fails the lookup at once.
    const std::string main = open("[K]\nv=%d : 1;\n\n");
    std::filesystem::remove(main);
    ASSERT_EQ(mkfifo(main.c_str(), 0600), 0);
    SINT32 v = 0;
    SINT32 *block = &v;
    EXPECT_EQ(cfg_getVal("K", "v", &block, nullptr), CFG_ERROR);
    EXPECT_EQ(cfg_setVal("K", "v", &v, 1), CFG_ERROR);
    EXPECT_EQ(cfgtest::errorLine(), "cfg:L: [ [K]v= - Element not found ]");
}

}  // namespace
