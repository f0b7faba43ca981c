// The codec's allocator: the system allocator, reached through a table that id3_set_allocator
// can wrap (tests make allocations fail and check that every record stays consistent).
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

extern "C" {

struct id3_allocator id3_set_allocator(struct id3_allocator allocator) {
    const id3_allocator replaced = id3::gAllocator;
    id3::gAllocator = {allocator.allocate ? allocator.allocate : id3::systemAllocate,
                       allocator.resize ? allocator.resize : id3::systemResize};
    return replaced;
}

void *id3_alloc(size_t size) {
    return id3::allocate(size);
}

}  // extern "C"
