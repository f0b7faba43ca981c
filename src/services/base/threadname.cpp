// The calling thread's name, as the thread framework reports it.
#include "threadname.hpp"

#include <atomic>

namespace {

constinit std::atomic<ThreadNameFn> nameLookup{nullptr};

}  // namespace

void threadNameSet(ThreadNameFn lookup) noexcept {
    nameLookup.store(lookup, std::memory_order_release);
}

const CHAR *threadName() noexcept {
    const ThreadNameFn lookup = nameLookup.load(std::memory_order_acquire);
    const CHAR *name = lookup != nullptr ? lookup() : nullptr;
    return name != nullptr ? name : "Unknown";
}
