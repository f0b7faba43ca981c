// ELF symbol lookup for diagctl: section headers, then the symbol table (.symtab, else .dynsym)
// and its string table, 32- and 64-bit little-endian files; every offset, size and count is
// checked against the file before it is used.
#include "diagctl_elf.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Larger files are not looked into.
constexpr uint64_t kMaxFile = 256ull << 20;

// Copies a T from offset off only when all sizeof(T) bytes lie in the file. Testing off first
// keeps file.size() - off from wrapping, where off + sizeof(T) could overflow for an offset read
// from a damaged file. Example: size 100, off 96 and an 8-byte T leave 4 bytes, so false. memcpy
// is used because the offset need not be aligned for T.
template <class T>
bool readAt(std::string_view file, uint64_t off, T &out) {
    if (off > file.size() || file.size() - off < sizeof(T)) return false;
    std::memcpy(&out, file.data() + off, sizeof(T));
    return true;
}

// The same rule for a range: with a size of 100, off 100 with len 0 is inside, off 90 with len 20
// is not.
bool inside(std::string_view file, uint64_t off, uint64_t len) {
    return off <= file.size() && len <= file.size() - off;
}

template <class Ehdr, class Shdr, class Sym, unsigned char (*TypeOf)(unsigned char)>
std::optional<ElfSymbol> find(std::string_view file, std::string_view name, std::string &why) {
    Ehdr eh;
    if (!readAt(file, 0, eh)) return why = "file too short for an ELF header", std::nullopt;
    // Entries are indexed by sizeof(Shdr), so a differing e_shentsize is refused; e_shnum is 16
    // bits, so the 64-bit product cannot overflow.
    if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 ||
        !inside(file, eh.e_shoff, static_cast<uint64_t>(eh.e_shnum) * sizeof(Shdr)))
        return why = "section headers outside the file", std::nullopt;
    auto section = [&](uint64_t i, Shdr &sh) {
        // The index check also covers a symbol table's sh_link, which may name any number.
        return i < eh.e_shnum && readAt(file, eh.e_shoff + i * sizeof(Shdr), sh);
    };
    for (const uint32_t wanted :
         {static_cast<uint32_t>(SHT_SYMTAB), static_cast<uint32_t>(SHT_DYNSYM)}) {
        for (uint64_t i = 0; i < eh.e_shnum; ++i) {
            Shdr sh, strs;
            if (!section(i, sh) || sh.sh_type != wanted) continue;
            // A damaged table ends the whole lookup at once; no later table is tried.
            if (sh.sh_entsize != sizeof(Sym) || !inside(file, sh.sh_offset, sh.sh_size) ||
                !section(sh.sh_link, strs) || !inside(file, strs.sh_offset, strs.sh_size))
                return why = "symbol table outside the file", std::nullopt;
            const std::string_view strings(file.data() + strs.sh_offset, strs.sh_size);
            // Only whole entries are read: with sh_size 50 and 24-byte Elf64_Sym entries, those at
            // 0 and 24 are read and the 2 bytes left over are not.
            for (uint64_t at = 0; at + sizeof(Sym) <= sh.sh_size; at += sizeof(Sym)) {
                Sym s{};
                if (!readAt(file, sh.sh_offset + at, s)) break;
                // Only defined data objects count; a name offset past the string table skips the
                // symbol.
                if (TypeOf(s.st_info) != STT_OBJECT || s.st_shndx == SHN_UNDEF ||
                    s.st_name >= strings.size())
                    continue;
                std::string_view n = strings.substr(s.st_name);
                // The name ends at its first NUL or first '.', whichever comes first; with neither
                // it runs to the table's end, since find gives npos. "calls.0" becomes "calls".
                n = n.substr(0, std::min(n.find('\0'), n.find('.')));
                if (n == name) return ElfSymbol{s.st_value, s.st_size};
            }
        }
    }
    why = "no data symbol named " + std::string(name);
    return std::nullopt;
}

unsigned char type32(unsigned char info) {
    return ELF32_ST_TYPE(info);
}
unsigned char type64(unsigned char info) {
    return ELF64_ST_TYPE(info);
}

}  // namespace

std::optional<ElfSymbol> elfFindSymbolIn(std::string_view file, std::string_view name,
                                         std::string &why) {
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        return why = "not an ELF file", std::nullopt;
    // Indexing EI_DATA and EI_CLASS is in range after the EI_NIDENT check; fields are copied raw
    // into the structs, so only little-endian files are taken.
    if (file[EI_DATA] != ELFDATA2LSB) return why = "not a little-endian ELF file", std::nullopt;
    if (file[EI_CLASS] == ELFCLASS64)
        return find<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, type64>(file, name, why);
    if (file[EI_CLASS] == ELFCLASS32)
        return find<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, type32>(file, name, why);
    why = "unknown ELF class";
    return std::nullopt;
}

std::optional<ElfSymbol> elfFindSymbol(const std::string &path, std::string_view name,
                                       std::string &why) {
    // Read, not mapped: a file cut short meanwhile fails the lookup instead of the process.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return why = path + ": " + std::strerror(errno), std::nullopt;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxFile) {
        close(fd);
        return why = path + ": not a readable executable file", std::nullopt;
    }
    std::string file(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // read may return fewer bytes than asked, so the loop goes on until the buffer is full,
    // retries on EINTR and stops on end of file or an error.
    while (got < file.size()) {
        const ssize_t n = read(fd, file.data() + got, file.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A file cut short meanwhile is parsed at the length actually read, so every bounds check sees
    // the real size.
    file.resize(got);
    auto found = elfFindSymbolIn(file, name, why);
    if (!found) why = path + ": " + why;
    return found;
}
