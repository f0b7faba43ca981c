// The C boundary of the PSD library: every public function is declared KURO_NOEXCEPT, and those
// whose work can throw in C++ (a container or a shared endpoint that cannot get memory, a lock
// the system refuses) run their body through psdi_cBoundary, which turns the exception into the
// function's failure result. A C caller never sees an exception, and the process is never ended
// by one.
#ifndef PSD_BOUNDARY_INTERNAL_H
#define PSD_BOUNDARY_INTERNAL_H

#include <type_traits>
#include <utility>

// Runs `body` and returns its result, or `failure` when it throws.
template <typename Result, typename Body>
Result psdi_cBoundary(Result failure, Body &&body) noexcept {
    static_assert(std::is_convertible_v<std::invoke_result_t<Body>, Result>,
                  "the body returns what the C function returns");
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}

#endif  // PSD_BOUNDARY_INTERNAL_H
