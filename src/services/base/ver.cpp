// Version registry: counts the program's three registry lists once at start-up and hands out
// copies of them for "-version" and "-desc".
#include "ver.h"

#include <cstdlib>
#include <initializer_list>

#include "err.hpp"
#include "ver_internal.h"

// A program that the build gave no lists (a test program, a tool without a version section)
// links these empty ones; the generated lists of a program take their place.
extern "C" {
__attribute__((weak)) const CHAR *ver_list[VER_MAX_ENTRIES + 1] = {"0"};
__attribute__((weak)) const CHAR *ver_headerDesc[VER_MAX_ENTRIES + 1] = {"0"};
__attribute__((weak)) const CHAR *ver_sourceDesc[VER_MAX_ENTRIES + 1] = {"0"};
}

namespace {

constexpr UINT32 kVerFail = 0xbad00001;

// Written only by ver_init, in the main thread before any other thread starts.
constinit VER_STAT_t VERi_stat{};
constinit ModuleError VERi_error{"ver", "VER_NULL"};

// The element counts of ver_list, ver_headerDesc and ver_sourceDesc, in that order.
constinit UINT32 VERi_counts[3] = {};

enum ListIndex { kList = 0, kHeaderDesc = 1, kSourceDesc = 2 };

const CHAR **listAt(int index) {
    static const CHAR **const lists[] = {ver_list, ver_headerDesc, ver_sourceDesc};
    return lists[index];
}

// Element 0 as a decimal count, kept within what the list can hold.
UINT32 countOf(const CHAR *head) {
    if (head == nullptr) return 0;
    CHAR *end = nullptr;
    long n = std::strtol(head, &end, 10);
    if (end == head || n < 0) return 0;
    return n > VER_MAX_ENTRIES ? VER_MAX_ENTRIES : static_cast<UINT32>(n);
}

void copyList(int index, VER_INFO_t *to) {
    const CHAR **from = listAt(index);
    for (UINT32 i = 1; i <= VERi_counts[index]; ++i) to->list[i] = from[i];
    to->numElements = VERi_counts[index];
}

}  // namespace

UINT32 ver_init(void) SYS_NOEXCEPT {
    for (int index : {kList, kHeaderDesc, kSourceDesc}) {
        const CHAR **list = listAt(index);
        VERi_counts[index] = countOf(list[0]);
        for (UINT32 i = VERi_counts[index] + 1; i <= VER_MAX_ENTRIES; ++i) list[i] = nullptr;
    }
    VERi_stat.init = 1;
    return 0;
}

UINT32 ver_info(VER_INFO_t *info) SYS_NOEXCEPT {
    if (VERi_stat.init != 1)
        return VERi_error.fail(__LINE__, kVerFail, "'ver_init' has not executed.");
    if (info != nullptr) copyList(kList, info);
    return 0;
}

UINT32 ver_descInfo(VER_INFO_t *headerDesc, VER_INFO_t *sourceDesc) SYS_NOEXCEPT {
    if (VERi_stat.init != 1)
        return VERi_error.fail(__LINE__, kVerFail, "'ver_init' has not executed.");
    if (headerDesc != nullptr) copyList(kHeaderDesc, headerDesc);
    if (sourceDesc != nullptr) copyList(kSourceDesc, sourceDesc);
    return 0;
}

UINT32 ver_stat(VER_STAT_t *stat) SYS_NOEXCEPT {
    if (stat != nullptr) *stat = VERi_stat;
    return 0;
}

UINT32 ver_error(UINT32 *lastRetCode, CHAR **lastErrorStr) SYS_NOEXCEPT {
    VERi_error.handOut(lastRetCode, lastErrorStr);
    return 0;
}

void veri_resetForTest() {
    VERi_stat.init = 0;
    VERi_error.reset();
}
