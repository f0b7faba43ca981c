// The watch list's symbol table: the data symbols of the running program's executable, read with
// libbfd, and the load bias that turns their values into addresses of this process.
#include <bfd.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "log.h"
#include "mem.h"
#include "vwl_internal.h"

namespace {

constexpr UINT32 kLog1 = LOG_LEVELS(1, 1);

const char *bfdText() {
    return bfd_errmsg(bfd_get_error());
}

struct BfdClose {
    void operator()(bfd *b) const { bfd_close(b); }
};
struct MemRelease {
    void operator()(void *p) const { mem_release(__LINE__, "vwl", p); }
};

// The lowest address the executable's loadable segments ask for, page-aligned down, from its
// program headers as loaded.
std::optional<uintptr_t> lowestLoadAddress() {
    // The auxiliary vector hands the address over as a number.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto *phdr = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
    const unsigned long count = getauxval(AT_PHNUM);
    if (phdr == nullptr || count == 0) return {};
    std::optional<uintptr_t> low;
    for (unsigned long i = 0; i < count; ++i)
        if (phdr[i].p_type == PT_LOAD && (!low || phdr[i].p_vaddr < *low)) low = phdr[i].p_vaddr;
    if (!low) return {};
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return *low & ~(page - 1);
}

// The load bias: where the executable's first mapping starts in this process, less the address
// its segments were linked for (0 for a program linked at fixed addresses).
std::optional<uintptr_t> loadBias() {
    const ProgramMemory mem = ProgramMemory::snapshot();
    const auto start = mem.executableStart();
    const auto low = lowestLoadAddress();
    if (!start || !low) return {};
    return *start - *low;
}

bool isDataSymbol(char type) {
    return type == 'd' || type == 'b' || type == 'D' || type == 'B';
}

// Reads the data symbols of an opened object file into `table`.
bool readSymbols(bfd *abfd, std::vector<VWLi_SYM_TABLE_t> &table) {
    const long bound = bfd_get_symtab_upper_bound(abfd);
    if (bound <= 0 || static_cast<unsigned long>(bound) > UINT32_MAX) {
        VWL_LOG(kLog1, "invalid memory required received value %u error: %s",
                static_cast<unsigned>(bound < 0 ? 0 : bound), bfdText());
        return false;
    }
    std::unique_ptr<void, MemRelease> buf(mem_get(__LINE__, "vwl", static_cast<UINT32>(bound)));
    if (!buf) {
        VWL_LOG(kLog1, "unable to allocate %u bytes of memory", static_cast<unsigned>(bound));
        return false;
    }
    auto **syms = static_cast<asymbol **>(buf.get());
    const long count = bfd_canonicalize_symtab(abfd, syms);
    if (count <= 0) {
        VWL_LOG(kLog1, "symbol count(%u) is invalid: %s",
                static_cast<unsigned>(count < 0 ? 0 : count), bfdText());
        return false;
    }
    table.clear();
    UINT32 dataSymbols = 0;
    for (long i = 0; i < count; ++i) {
        symbol_info info;
        bfd_symbol_info(syms[i], &info);
        // Thread-local variables have no address of their own (their value is an offset).
        if (!isDataSymbol(info.type) || (syms[i]->flags & BSF_THREAD_LOCAL) != 0) continue;
        if (++dataSymbols > VWL_MAX_SYMBOLS) {
            VWL_LOG(kLog1, "symbol count is more than expected %d", VWL_MAX_SYMBOLS);
            return false;
        }
        const std::string_view name(info.name != nullptr ? info.name : "");
        const std::string_view cut = name.substr(0, name.find('.'));
        // A name that does not fit could only ever match another symbol's prefix.
        if (cut.empty() || cut.size() >= VWL_NAME_LEN) continue;
        VWLi_SYM_TABLE_t sym{};
        sym.address = static_cast<uintptr_t>(info.value);
        std::memcpy(sym.name, cut.data(), cut.size());
        table.push_back(sym);
    }
    return true;
}

}  // namespace

bool vwli_getSymTable(const CHAR *path, std::vector<VWLi_SYM_TABLE_t> &table, uintptr_t &bias) {
    bfd_init();
    std::unique_ptr<bfd, BfdClose> abfd(bfd_openr(path, nullptr));
    if (!abfd) {
        VWL_LOG(kLog1, "bfd_openr for %s file error: %s", path, bfdText());
        return false;
    }
    if (!bfd_check_format_matches(abfd.get(), bfd_object, nullptr)) {
        VWL_LOG(kLog1, "bfd_check_format_matches error: %s", bfdText());
        return false;
    }
    // The symbols' values are addresses of this process only when the file is the executable
    // this process runs.
    const auto file = fileIdOf(path);
    if (!file || file != fileIdOf("/proc/self/exe")) {
        VWL_LOG(kLog1, "%s is not the running program's executable", path);
        return false;
    }
    const auto b = loadBias();
    if (!b) {
        VWL_LOG(kLog1, "the load address of %s is not in the process's mappings", path);
        return false;
    }
    if (!readSymbols(abfd.get(), table)) return false;
    bias = *b;
    return true;
}
