// Configuration database speed: lookups per second in a 40 KiB database (read afresh from the
// file, served from the read-only cache, and the bare file read as the floor), and the start-up
// scan of conduit record numbers 0 to 512.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cfg.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLastRecord = 512;

// A database of conduit records (every second number from 0 up) of about 40 KiB, written
// once as a main file and as a read-only include of a second main file.
struct Database {
    fs::path folder;
    std::string text;
    std::string mainFile;    // the records themselves
    std::string cachedMain;  // a main file that lists the records as a read-only include

    Database() {
        std::string tmpl = (fs::temp_directory_path() / "cfg_bench.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        folder = tmpl;
        for (int n = 0; n <= kLastRecord && text.size() < 40 * 1024; n += 2) {
            char record[512];
            std::snprintf(record, sizeof record,
                          "[IPC/conduit%d]\nname=\"conduit%dIn\"\ninput=\"proc%d\"\n"
                          "type=\"udp\"\ndir=\"uni\"\nparams=\"host=127.0.0.1 port=%d\"\n"
                          "bufSize=%%d : 65536;\nsndBufSize=%%d : 65536;\nretry=(2)%%d : 3 100;\n"
                          "mask=%%x : 0x%x;\noutput=(8)%%s : admx, cmdx, proc%d;\n\n",
                          n, n, n % 17, 20000 + n, n, n % 5);
            text += record;
        }
        mainFile = write("main.cfg", text);
        const std::string include = write("records.cfg", text);
        cachedMain = write("cached.cfg", "[INCLUDES/RD]\nfn1=\"" + include + "\"\n\n");
    }
    ~Database() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    std::string write(const std::string &name, const std::string &content) const {
        const fs::path p = folder / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // The key of the last record written.
    std::string lastKey() const {
        const size_t at = text.rfind("[IPC/conduit");
        return text.substr(at + 1, text.find(']', at) - at - 1);
    }
};

const Database &db() {
    static const Database d;
    return d;
}

void open(const std::string &file, benchmark::State &state) {
    if (cfg_init(file.c_str()) != CFG_OK) state.SkipWithError("cfg_init failed");
}

// The floor under every lookup in a read-write file: opening and reading the file.
void BM_ReadFileOnly(benchmark::State &state) {
    static char buf[65536];
    for (auto _ : state) {
        const int fd = ::open(db().mainFile.c_str(), O_RDWR);
        benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(db().text.size());
}

void lookup(benchmark::State &state, const std::string &mainFile, const std::string &key) {
    open(mainFile, state);
    SINT32 value = 0;
    SINT32 *block = &value;
    for (auto _ : state) {
        if (cfg_getVal(key.c_str(), "bufSize", &block, nullptr) != CFG_OK) {
            state.SkipWithError("lookup failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupFileFirstRecord(benchmark::State &state) {
    lookup(state, db().mainFile, "IPC/conduit0");
}
void BM_LookupFileLastRecord(benchmark::State &state) {
    lookup(state, db().mainFile, db().lastKey());
}
void BM_LookupCachedLastRecord(benchmark::State &state) {
    lookup(state, db().cachedMain, db().lastKey());
}

// A text list into a module block, released again: the usual pattern of a caller.
void BM_LookupFileTextList(benchmark::State &state) {
    open(db().mainFile, state);
    const std::string key = db().lastKey();
    for (auto _ : state) {
        CHAR *block = nullptr;
        if (cfg_getVal(key.c_str(), "output", &block, nullptr) != CFG_OK) {
            state.SkipWithError("lookup failed");
            break;
        }
        cfg_free(&block);
    }
    state.SetItemsProcessed(state.iterations());
}

// The conduit table's start-up scan: element "name" of every record number 0 to 512, most of
// which do not exist.
void scan(benchmark::State &state, const std::string &mainFile) {
    open(mainFile, state);
    int found = 0;
    for (auto _ : state) {
        found = 0;
        for (int n = 0; n <= kLastRecord; ++n) {
            char key[32];
            std::snprintf(key, sizeof key, "IPC/conduit%d", n);
            CHAR *name = nullptr;
            if (cfg_getVal(key, "name", &name, nullptr) == CFG_OK) {
                ++found;
                cfg_free(&name);
            }
        }
    }
    state.counters["records"] = found;
    state.SetItemsProcessed(state.iterations() * (kLastRecord + 1));
}

void BM_ScanConduitsFile(benchmark::State &state) {
    scan(state, db().mainFile);
}
void BM_ScanConduitsCached(benchmark::State &state) {
    scan(state, db().cachedMain);
}

BENCHMARK(BM_ReadFileOnly);
BENCHMARK(BM_LookupFileFirstRecord);
BENCHMARK(BM_LookupFileLastRecord);
BENCHMARK(BM_LookupCachedLastRecord);
BENCHMARK(BM_LookupFileTextList);
BENCHMARK(BM_ScanConduitsFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanConduitsCached)->Unit(benchmark::kMillisecond);

}  // namespace
