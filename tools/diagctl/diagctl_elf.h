// diagctl's symbol lookup: a data symbol of an ELF executable by name, read straight from the
// file's symbol table with every offset and size checked against the file.
#ifndef DIAGCTL_ELF_H
#define DIAGCTL_ELF_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ElfSymbol {
    uint64_t value = 0;  // the address the program was linked for
    uint64_t size = 0;   // bytes, 0 when the table does not say
};

// The first object symbol whose name, cut before its first '.', is `name` (a function's static
// "calls.0" answers to "calls"); nothing, with the reason in `why`, when the file cannot be read,
// is no ELF file of this host's byte order or has no such symbol.
std::optional<ElfSymbol> elfFindSymbol(const std::string &path, std::string_view name,
                                       std::string &why);

// The same on a file's bytes (tests, fuzzing).
std::optional<ElfSymbol> elfFindSymbolIn(std::string_view file, std::string_view name,
                                         std::string &why);

#endif  // DIAGCTL_ELF_H
