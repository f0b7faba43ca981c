// Failure injection for the codec's allocator: tests make one allocation fail at a chosen point
// and check that every record stays consistent and nothing leaks.
#ifndef ID3_FAILING_ALLOCATION_H
#define ID3_FAILING_ALLOCATION_H

#include <cstdlib>

#include "id3_internal.h"

namespace id3test {

// Makes the allocation with the given index (from 0) fail; all others succeed.
class FailingAllocation {
  public:
    explicit FailingAllocation(int failAt) : saved_(id3::gAllocator) {
        countdown_ = failAt;
        failed_ = false;
        id3::gAllocator = {allocate, resize};
    }
    ~FailingAllocation() { id3::gAllocator = saved_; }
    FailingAllocation(FailingAllocation const &) = delete;
    FailingAllocation &operator=(FailingAllocation const &) = delete;

    static bool failed() { return failed_; }

  private:
    static bool failNow() {
        if (countdown_-- != 0) return false;
        failed_ = true;
        return true;
    }
    static void *allocate(std::size_t size) { return failNow() ? nullptr : std::malloc(size); }
    static void *resize(void *block, std::size_t size) {
        return failNow() ? nullptr : std::realloc(block, size);
    }

    id3::Allocator saved_;
    static inline int countdown_ = -1;
    static inline bool failed_ = false;
};

}  // namespace id3test

#endif  // ID3_FAILING_ALLOCATION_H
