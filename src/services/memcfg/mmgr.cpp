// Pooled memory: the three pools of a pool set, the round-robin search, handing buffers out and
// taking them back with their header words checked, high marks, status and control.
//
// A pool is one block from mem_get holding `length` elements at a stride of width + 12 bytes
// rounded up to 16, placed so that every buffer (12 bytes into its element) is 16-byte aligned.
// The block lets a release tell an element of the set from any other pointer by its address
// alone, before it reads a header word.
#include "mmgr.h"

#include <cstdint>
#include <cstring>

#include "clp.h"
#include "mem.h"
#include "mmgr_internal.h"

constinit ModuleError MMGRi_error{"mmgr"};

namespace {

constexpr UINT32 kAlign = 16;
// The block starts this far before the first element, so that buffers land on kAlign.
constexpr UINT32 kLead = kAlign - MMGR_HEADER_LEN % kAlign;
constexpr const CHAR *kNotOpen = "TRYED TO USE MMGR HANDLE BEFORE IT WAS OPEN ";
constexpr const CHAR *kSource = "mmgr";

// The global pool set, used wherever a NULL set is passed.
MMGR_HANDLE_t MMGRi_global = MMGR_HANDLE_INITIALIZER;

MMGR_HANDLE_t &setOf(MMGR_HANDLE_t *set) {
    return set != nullptr ? *set : MMGRi_global;
}

// Holds a set's mutex for a scope (cannot throw).
class SetLock {
  public:
    explicit SetLock(MMGR_HANDLE_t &set) : mutex_(set.mutex) { pthread_mutex_lock(&mutex_); }
    ~SetLock() { pthread_mutex_unlock(&mutex_); }
    SetLock(const SetLock &) = delete;
    SetLock &operator=(const SetLock &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

// Bytes from one element to the next for a width.
uint64_t strideOf(UINT32 width) {
    return (static_cast<uint64_t>(width) + MMGR_HEADER_LEN + kAlign - 1) / kAlign * kAlign;
}

UINT32 *elementAt(const MMGR_HANDLE_t &s, int pool, UINT32 i) {
    return s.data[pool][i];
}

// The start of a pool's block (mem_get's pointer), from its first element.
void *blockOf(const MMGR_HANDLE_t &s, int pool) {
    return reinterpret_cast<UINT8 *>(s.data[pool][0]) - kLead;
}

// Every element free, with its pool index; cursor and counts 0. Caller holds the mutex.
void resetPool(MMGR_HANDLE_t &s, int pool) {
    for (UINT32 i = 0; i < s.length[pool]; ++i) {
        UINT32 *e = elementAt(s, pool, i);
        std::memset(e, 0, MMGR_HEADER_LEN + s.width[pool]);
        e[MMGR_IDX_IDX] = static_cast<UINT32>(pool);
    }
    s.index[pool] = 0;
    s.highMark[pool] = 0;
    s.bufCount[pool] = 0;
}

// Releases a pool's block and pointer array. Caller holds the mutex.
void releasePool(MMGR_HANDLE_t &s, int pool) {
    if (s.data[pool] != nullptr) {
        if (s.length[pool] > 0) mem_release(__LINE__, kSource, blockOf(s, pool));
        mem_release(__LINE__, kSource, s.data[pool]);
    }
    s.data[pool] = nullptr;
    s.length[pool] = 0;
    s.width[pool] = 0;
    s.index[pool] = 0;
    s.highMark[pool] = 0;
    s.bufCount[pool] = 0;
}

// Builds one pool: its pointer array and its block, every element free. False when either
// cannot be obtained (or does not fit mem_get's 32-bit size); nothing is then kept.
bool buildPool(MMGR_HANDLE_t &s, int pool, UINT32 width, UINT32 length) {
    s.length[pool] = 0;
    s.width[pool] = width;
    s.data[pool] = nullptr;
    const uint64_t arrayBytes = static_cast<uint64_t>(length) * sizeof(UINT32 *);
    const uint64_t blockBytes = kLead + static_cast<uint64_t>(length) * strideOf(width);
    if (arrayBytes > UINT32_MAX || blockBytes > UINT32_MAX) return false;
    auto **array = static_cast<UINT32 **>(
        mem_get(__LINE__, kSource, static_cast<UINT32>(arrayBytes > 0 ? arrayBytes : 1)));
    if (array == nullptr) return false;
    UINT8 *block = nullptr;
    if (length > 0) {
        block = static_cast<UINT8 *>(mem_get(__LINE__, kSource, static_cast<UINT32>(blockBytes)));
        if (block == nullptr) {
            mem_release(__LINE__, kSource, array);
            return false;
        }
    }
    for (UINT32 i = 0; i < length; ++i)
        array[i] = reinterpret_cast<UINT32 *>(block + kLead + i * strideOf(width));
    s.data[pool] = array;
    s.length[pool] = length;
    resetPool(s, pool);
    return true;
}

// Moves the pool's cursor round-robin to a free element: each element is looked at once,
// starting after the cursor. False when none is free (or the pool has no elements).
bool findFree(MMGR_HANDLE_t &s, int pool) {
    const UINT32 n = s.length[pool];
    for (UINT32 k = 0; k < n; ++k) {
        UINT32 next = s.index[pool] + 1;
        if (next >= n) next = 0;
        s.index[pool] = next;
        if (elementAt(s, pool, next)[MMGR_FLAG_IDX] == MMGR_ELEMENT_FREE) return true;
    }
    return false;
}

// The pools to try for a request, smallest fitting first; 0 pools when it is too big.
int poolsFor(const MMGR_HANDLE_t &s, UINT32 size, int (&order)[MMGR_NUM_POOLS]) {
    int first = MMGR_LARGE_IDX + 1;
    if (size <= s.width[MMGR_SMALL_IDX]) {
        first = MMGR_SMALL_IDX;
    } else if (size <= s.width[MMGR_MID_IDX]) {
        first = MMGR_MID_IDX;
    } else if (size <= s.width[MMGR_LARGE_IDX]) {
        first = MMGR_LARGE_IDX;
    }
    int n = 0;
    for (int p = first; p < MMGR_NUM_POOLS; ++p) order[n++] = p;
    return n;
}

// The pool whose element `buf` is the buffer of, found from the address alone; -1 for any other
// pointer (outside every block, or not at a buffer's start).
int poolOfBuffer(const MMGR_HANDLE_t &s, const void *buf) {
    const auto at = reinterpret_cast<uintptr_t>(buf);
    for (int p = 0; p < MMGR_NUM_POOLS; ++p) {
        if (s.length[p] == 0) continue;
        const uintptr_t first = reinterpret_cast<uintptr_t>(s.data[p][0]) + MMGR_HEADER_LEN;
        if (at < first) continue;
        // An open pool's block fits mem_get's 32-bit size, and so do its offsets and stride.
        const uint64_t span = static_cast<uint64_t>(s.length[p]) * strideOf(s.width[p]);
        if (at - first >= span) continue;
        const auto offset = static_cast<uint32_t>(at - first);
        return offset % static_cast<uint32_t>(strideOf(s.width[p])) == 0 ? p : -1;
    }
    return -1;
}

// mmgr_open's failure for one pool, with its length and width.
UINT32 poolOpenFailure(int pool, UINT32 length, UINT32 width) {
    const int l = static_cast<int>(length), w = static_cast<int>(width);
    switch (pool) {
        case MMGR_SMALL_IDX:
            return MMGRi_error.fail(__LINE__, MMGR_ERROR,
                                    "could not alloc mem for small pool in MMGR_init(), "
                                    "smallLength -> %d smallWidth -> %d",
                                    l, w);
        case MMGR_MID_IDX:
            return MMGRi_error.fail(
                __LINE__, MMGR_ERROR,
                "could not alloc mem for small pool in MMGR_init(), Midlength -> %d Midwidth -> %d",
                l, w);
        default:
            return MMGRi_error.fail(
                __LINE__, MMGR_ERROR,
                "could not alloc mem for small pool in MMGR_init(), Largelength "
                "-> %d Largewidth -> %d",
                l, w);
    }
}

}  // namespace

UINT32 mmgr_init(MMGR_HANDLE_t *set) SYS_NOEXCEPT {
    MMGR_HANDLE_t &s = setOf(set);
    const MMGR_HANDLE_t fresh = MMGR_HANDLE_INITIALIZER;
    s = fresh;
    pthread_mutex_init(&s.mutex, nullptr);
    return MMGR_OK;
}

UINT32 mmgr_open(MMGR_HANDLE_t *set, UINT32 smallWidth, UINT32 smallLength, UINT32 midWidth,
                 UINT32 midLength, UINT32 largeWidth, UINT32 largeLength) SYS_NOEXCEPT {
    MMGR_HANDLE_t &s = setOf(set);
    SetLock lock(s);
    if (s.opened != 0)
        return MMGRi_error.fail(__LINE__, MMGR_ERROR, "MMGR_init() has already been called");
    const UINT32 width[MMGR_NUM_POOLS] = {smallWidth, midWidth, largeWidth};
    const UINT32 length[MMGR_NUM_POOLS] = {smallLength, midLength, largeLength};
    for (int p = 0; p < MMGR_NUM_POOLS; ++p) {
        if (!buildPool(s, p, width[p], length[p])) {
            for (int q = p; q >= 0; --q) releasePool(s, q);
            return poolOpenFailure(p, length[p], width[p]);
        }
    }
    s.opened = 1;
    return MMGR_OK;
}

UINT32 mmgr_close(MMGR_HANDLE_t *set) SYS_NOEXCEPT {
    MMGR_HANDLE_t &s = setOf(set);
    SetLock lock(s);
    if (s.opened == 0) return MMGRi_error.fail(__LINE__, MMGR_ERROR, "mmgr_close() fail, not open");
    for (int p = MMGR_LARGE_IDX; p >= MMGR_SMALL_IDX; --p) releasePool(s, p);
    s.opened = 0;
    return MMGR_OK;
}

void *mmgr_getMem(const CHAR *file, UINT32 line, MMGR_HANDLE_t *set, UINT32 size) SYS_NOEXCEPT {
    MMGR_HANDLE_t &s = setOf(set);
    SetLock lock(s);
    if (s.opened == 0) {
        MMGRi_error.fail(__LINE__, MMGR_ERROR, "%s", kNotOpen);
        return nullptr;
    }
    int order[MMGR_NUM_POOLS];
    const int n = poolsFor(s, size, order);
    if (n == 0) {
        MMGRi_error.fail(__LINE__, MMGR_ERROR, "size rest in a getbuf too big for mmgr !! ");
        return nullptr;
    }
    for (int k = 0; k < n; ++k) {
        const int p = order[k];
        if (!findFree(s, p)) continue;
        UINT32 *e = elementAt(s, p, s.index[p]);
        e[MMGR_FLAG_IDX] = MMGR_ELEMENT_RESERVED;
        ++s.bufCount[p];
        void *buf = e + MMGR_DATA_IDX;
        mmgri_debugAlloc(buf, size, file, line);
        return buf;
    }
    MMGRi_error.fail(__LINE__, MMGR_ERROR, "could not get any memory in mmgr !! ");
    return nullptr;
}

UINT32 mmgr_freeMem(const CHAR *file, UINT32 line, MMGR_HANDLE_t *set, void *pBuf) SYS_NOEXCEPT {
    MMGR_HANDLE_t &s = setOf(set);
    SetLock lock(s);
    if (s.opened == 0) return MMGRi_error.fail(__LINE__, MMGR_ERROR, "%s", kNotOpen);
    if (pBuf == nullptr)
        return MMGRi_error.fail(__LINE__, MMGR_ERROR, "error mmgr_freeBuf got a NULL ptr to free ");
    // The address first: only an element of this set has header words to read.
    const int p = poolOfBuffer(s, pBuf);
    UINT32 *e = p < 0 ? nullptr : static_cast<UINT32 *>(pBuf) - MMGR_DATA_IDX;
    if (e == nullptr || e[MMGR_IDX_IDX] != static_cast<UINT32>(p) || e[MMGR_SIZE_IDX] != 0)
        return MMGRi_error.fail(__LINE__, MMGR_ERROR, "error in mmgr_freebuf, invalid mem  pool ");
    if (e[MMGR_FLAG_IDX] != MMGR_ELEMENT_RESERVED)
        return MMGRi_error.fail(
            __LINE__, MMGR_ERROR,
            "error in mmgr_freebuf, current flag not set ,  to MMGR_ELEMENT_RESERVED flag --> %d",
            static_cast<int>(e[MMGR_FLAG_IDX]));
    e[MMGR_FLAG_IDX] = MMGR_ELEMENT_FREE;
    if (s.highMark[p] < s.bufCount[p]) s.highMark[p] = s.bufCount[p];
    --s.bufCount[p];
    mmgri_debugFree(pBuf, file, line);
    return MMGR_OK;
}

UINT32 mmgr_releaseMem(const CHAR *file, UINT32 line, MMGR_HANDLE_t *set, void *pBuf) SYS_NOEXCEPT {
    return mmgr_freeMem(file, line, set, pBuf);
}

UINT32 mmgr_stat(MMGR_HANDLE_t *set, MMGR_STAT_t *stat) SYS_NOEXCEPT {
    if (stat == nullptr)
        return MMGRi_error.fail(__LINE__, MMGR_ERROR, "mmgr_stat called with NULL");
    MMGR_HANDLE_t &s = setOf(set);
    SetLock lock(s);
    std::memset(stat, 0, sizeof *stat);
    if (s.opened == 0) return MMGR_OK;
    for (int p = 0; p < MMGR_NUM_POOLS; ++p) {
        stat->length[p] = s.length[p];
        stat->width[p] = s.width[p];
        stat->index[p] = s.index[p];
        stat->highMark[p] = s.highMark[p];
        stat->bufCount[p] = s.length[p] - s.bufCount[p];
    }
    stat->opened = s.opened;
    return MMGR_OK;
}

UINT32 mmgr_ctrl(MMGR_HANDLE_t *set, MMGR_CONTROL_t cmnd) SYS_NOEXCEPT {
    MMGR_HANDLE_t &s = setOf(set);
    SetLock lock(s);
    if (s.opened == 0) return MMGRi_error.fail(__LINE__, MMGR_ERROR, "%s", kNotOpen);
    switch (cmnd) {
        case MMGR_CONTROL_HIGH_MARK_RESET:
            for (UINT32 &mark : s.highMark) mark = 0;
            return MMGR_OK;
        case MMGR_CONTROL_RESET:
            for (int p = 0; p < MMGR_NUM_POOLS; ++p) resetPool(s, p);
            return MMGR_OK;
        case MMGR_CONTROL_DEBUG_ENABLE: {
            CLP_INFO_t clp;
            if (clp_info(&clp) != 0)
                return MMGRi_error.fail(__LINE__, MMGR_ERROR, "clp_info function failed");
            if (mmgr_debug(clp.processName) != MMGR_OK)
                return MMGRi_error.fail(__LINE__, MMGR_ERROR, "mmgr_debug function failed");
            return MMGR_OK;
        }
        case MMGR_CONTROL_DEBUG_DISABLE:
            mmgri_debugClose();
            return MMGR_OK;
    }
    return MMGRi_error.fail(__LINE__, MMGR_ERROR, "invalid mmgr control received(%08X)",
                            static_cast<unsigned>(cmnd));
}

UINT32 mmgr_error(UINT32 *code, CHAR **text) SYS_NOEXCEPT {
    MMGRi_error.handOut(code, text);
    return MMGR_OK;
}
