// The program's own memory from /proc/self/maps: which address ranges the diagnostics may read
// or write, and a copy through the kernel.
#include "procmaps.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// A maps file larger than this is not read further (a process with that many mappings is not
// one of ours).
constexpr size_t kMaxMapsText = 16u << 20;

bool readHex(std::string_view &s, uint64_t &out) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return true;
}

bool readDec(std::string_view &s, uint64_t &out) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return true;
}

bool skip(std::string_view &s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

void skipBlanks(std::string_view &s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// "start-end perms offset major:minor inode [path]"
std::optional<ProcMapping> parseLine(std::string_view s) {
    ProcMapping m;
    uint64_t start = 0, end = 0, major = 0, minor = 0;
    if (!readHex(s, start) || !skip(s, '-') || !readHex(s, end) || !skip(s, ' ')) return {};
    if (end <= start || end > UINTPTR_MAX) return {};
    if (s.size() < 5 || s[4] != ' ') return {};
    m.read = s[0] == 'r';
    m.write = s[1] == 'w';
    m.exec = s[2] == 'x';
    s.remove_prefix(5);
    if (!readHex(s, m.offset) || !skip(s, ' ')) return {};
    if (!readHex(s, major) || !skip(s, ':') || !readHex(s, minor) || !skip(s, ' ')) return {};
    if (major > UINT32_MAX || minor > UINT32_MAX) return {};
    if (!readDec(s, m.inode)) return {};
    skipBlanks(s);
    m.start = static_cast<uintptr_t>(start);
    m.end = static_cast<uintptr_t>(end);
    m.devMajor = static_cast<unsigned>(major);
    m.devMinor = static_cast<unsigned>(minor);
    m.path.assign(s);
    return m;
}

}  // namespace

std::vector<ProcMapping> procMapsParse(std::string_view text) {
    std::vector<ProcMapping> out;
    while (!text.empty() && out.size() < kMaxMappings) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (auto m = parseLine(line)) out.push_back(std::move(*m));
    }
    return out;
}

std::optional<FileId> fileIdOf(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return {};
    return FileId{major(st.st_dev), minor(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

ProgramMemory ProgramMemory::snapshot() {
    std::string text;
    std::ifstream in("/proc/self/maps", std::ios::binary);
    char buf[8192];
    while (in && text.size() < kMaxMapsText) {
        in.read(buf, sizeof buf);
        text.append(buf, static_cast<size_t>(in.gcount()));
    }
    const FileId exe = fileIdOf("/proc/self/exe").value_or(FileId{});
    return ProgramMemory(procMapsParse(text), exe);
}

ProgramMemory::ProgramMemory(const std::vector<ProcMapping> &maps, const FileId &exe) {
    // The executable's mappings are recognised by device and inode; the anonymous mapping right
    // behind its last one is the rest of its bss (the part the file's last page does not hold).
    uintptr_t lastExeEnd = 0;
    for (const ProcMapping &m : maps) {
        const bool isExe = exe.inode != 0 && m.inode == exe.inode && m.devMajor == exe.devMajor &&
                           m.devMinor == exe.devMinor;
        const bool bssTail =
            m.inode == 0 && m.path.empty() && lastExeEnd != 0 && m.start == lastExeEnd;
        const bool heap = m.path == "[heap]";
        if (isExe && m.offset == 0 && !exeStart_) exeStart_ = m.start;
        if (isExe) lastExeEnd = m.end;
        if (!isExe) lastExeEnd = 0;
        if (!(isExe || bssTail || heap) || !m.read || m.exec) continue;
        add(regions_, m.start, m.end);
        if (m.write) add(writable_, m.start, m.end);
    }
}

void ProgramMemory::add(std::vector<Region> &regions, uintptr_t start, uintptr_t end) {
    regions.push_back({start, end});
    std::sort(regions.begin(), regions.end(),
              [](const Region &a, const Region &b) { return a.start < b.start; });
    std::vector<Region> joined;
    for (const Region &r : regions) {
        if (!joined.empty() && r.start <= joined.back().end)
            joined.back().end = std::max(joined.back().end, r.end);
        else
            joined.push_back(r);
    }
    regions.swap(joined);
}

bool ProgramMemory::within(const std::vector<Region> &regions, uintptr_t addr, size_t len) {
    if (len > UINTPTR_MAX - addr) return false;  // the range wraps around
    const uintptr_t last = addr + len;
    for (const Region &r : regions)
        if (addr >= r.start && addr < r.end) return last <= r.end;
    return false;
}

size_t ProgramMemory::readableFrom(uintptr_t addr, size_t limit) const {
    for (const Region &r : regions_)
        if (addr >= r.start && addr < r.end) return std::min<size_t>(limit, r.end - addr);
    return 0;
}

namespace {

// The copy without the kernel, for a system that refuses process_vm_readv: byte by byte, kept
// out of the address sanitizer's view like the kernel's copy (the range was checked against the
// mappings; a variable's neighbour may lie in its redzone).
__attribute__((no_sanitize("address", "thread"))) void copyPlain(uintptr_t addr, void *out,
                                                                 size_t len) {
    // An address from the symbol table or a followed pointer, checked against the mappings.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const volatile auto *src = reinterpret_cast<const volatile unsigned char *>(addr);
    auto *dst = static_cast<unsigned char *>(out);
    for (size_t i = 0; i < len; ++i) dst[i] = src[i];
}

}  // namespace

bool programMemRead(uintptr_t addr, void *out, size_t len) {
    if (len == 0) return true;
    iovec local{out, len};
    iovec remote{reinterpret_cast<void *>(addr), len};  // NOLINT(performance-no-int-to-ptr)
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(len)) return true;
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
        copyPlain(addr, out, len);
        return true;
    }
    return false;
}
