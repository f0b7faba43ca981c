// The codec's allocator: the system allocator, reached through a table so that tests can make
// allocations fail and check that every record stays consistent.
#include <cstdlib>

#include "id3_internal.h"

namespace id3 {

namespace {

void *systemAllocate(std::size_t size) {
    return std::malloc(size);
}
void *systemResize(void *block, std::size_t size) {
    return std::realloc(block, size);
}

}  // namespace

Allocator gAllocator = {systemAllocate, systemResize};

}  // namespace id3
