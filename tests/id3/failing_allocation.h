// Failure injection for the codec's allocator: tests make one allocation fail at a chosen point
// and check that every record stays consistent and nothing leaks. Built on the codec's public
// id3_set_allocator, so that the tests of the libraries on the codec (psd) use it too.
#ifndef ID3_FAILING_ALLOCATION_H
#define ID3_FAILING_ALLOCATION_H

#include <cstdlib>

#include "id3tag.h"

namespace id3test {

// Makes the allocation with the given index (from 0) fail; all others succeed.
class FailingAllocation {
  public:
    explicit FailingAllocation(int failAt) {
        countdown_ = failAt;
        failed_ = false;
        saved_ = id3_set_allocator({allocate, resize});
    }
    ~FailingAllocation() { id3_set_allocator(saved_); }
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

    id3_allocator saved_{};
    static inline int countdown_ = -1;
    static inline bool failed_ = false;
};

}  // namespace id3test

#endif  // ID3_FAILING_ALLOCATION_H
