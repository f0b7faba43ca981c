// The program's own memory as the kernel maps it (/proc/self/maps), for the diagnostics that read
// and write variables by address (the watch list, the diagnostic command thread). Before any
// access by address, the range is checked against a snapshot of the mappings: only the
// executable's own data (its non-executable mappings, with the zero-filled bss behind them) and
// the heap qualify, for reads; writes need a writable mapping among those.
//
//   const ProgramMemory mem = ProgramMemory::snapshot();
//   if (mem.readable(addr, 4) && programMemRead(addr, &value, 4)) ... use value ...
#ifndef PROCMAPS_HPP
#define PROCMAPS_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One line of /proc/<pid>/maps.
struct ProcMapping {
    uintptr_t start = 0;
    uintptr_t end = 0;  // one past the last byte
    bool read = false;
    bool write = false;
    bool exec = false;
    uint64_t offset = 0;
    unsigned devMajor = 0;
    unsigned devMinor = 0;
    uint64_t inode = 0;
    std::string path;  // "" for an anonymous mapping, "[heap]", "[stack]", a file name
};

// Parses the text of a maps file; lines that do not read as a mapping are skipped. At most
// kMaxMappings mappings are kept.
constexpr size_t kMaxMappings = 65536;
std::vector<ProcMapping> procMapsParse(std::string_view text);

// The identity of a file (device and inode), as the maps file shows it.
struct FileId {
    unsigned devMajor = 0;
    unsigned devMinor = 0;
    uint64_t inode = 0;
    bool operator==(const FileId &) const = default;
};
// The identity of the file `path` names (links followed); nothing when it cannot be read.
std::optional<FileId> fileIdOf(const char *path);

class ProgramMemory {
  public:
    // Reads /proc/self/maps; the executable is the file /proc/self/exe names.
    static ProgramMemory snapshot();
    // From given mappings and the executable's identity (tests, fuzzing).
    ProgramMemory(const std::vector<ProcMapping> &maps, const FileId &exe);
    ProgramMemory() = default;

    // [addr, addr + len) lies wholly in the program's own data (len 0: addr itself does).
    bool readable(uintptr_t addr, size_t len) const { return within(regions_, addr, len); }
    bool writable(uintptr_t addr, size_t len) const { return within(writable_, addr, len); }
    // Bytes readable from addr on without a gap, up to `limit` (0 when addr is outside).
    size_t readableFrom(uintptr_t addr, size_t limit) const;

    // Where the executable's first mapping (file offset 0) starts; nothing when the executable
    // file is not mapped in the process.
    std::optional<uintptr_t> executableStart() const { return exeStart_; }

  private:
    struct Region {
        uintptr_t start, end;
    };
    static bool within(const std::vector<Region> &regions, uintptr_t addr, size_t len);
    static void add(std::vector<Region> &regions, uintptr_t start, uintptr_t end);

    std::vector<Region> regions_;   // readable program data, adjacent ranges joined, sorted
    std::vector<Region> writable_;  // the writable part of it
    std::optional<uintptr_t> exeStart_;
};

// Copies len bytes from the process's own memory at addr into out, through the kernel, so that
// a page that went away in the meantime fails the copy instead of the process (and sanitizers do
// not take the copy for the program's own access). False when the copy fails.
bool programMemRead(uintptr_t addr, void *out, size_t len);

#endif  // PROCMAPS_HPP
