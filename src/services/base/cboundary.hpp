// The C boundary of the system services. Every extern "C" operation of a services module runs
// its body through cBoundary, so that no C++ exception (std::bad_alloc from new, std::string or
// std::vector; std::system_error from a lock) ever leaves a C function: an exception becomes the
// operation's ordinary failure, with the module's failure code and an error line. The public
// declarations carry SYS_NOEXCEPT (systypes.h), so the compiler holds the definitions to it.
//
//   UINT32 cfg_getVal(...) SYS_NOEXCEPT {
//       return cBoundary(CFGi_error, CFG_ERROR, [&] { ...; return CFG_OK; });
//   }
//   void *ipc_open(...) SYS_NOEXCEPT {
//       return cBoundary([&] { ...; return handle; },
//                        [](const CHAR *why) noexcept { note(why); return nullptr; });
//   }
#ifndef CBOUNDARY_HPP
#define CBOUNDARY_HPP

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "err.hpp"
#include "systypes.h"

// The error text of an exception caught at the boundary ("out of memory" for std::bad_alloc).
constexpr const CHAR *kCBoundaryNoMemory = "out of memory";

// Runs body() and returns its result. An exception escaping it is caught and onFailure(why) is
// returned instead, with why the exception's text; onFailure must not throw.
template <class Body, class OnFailure>
auto cBoundary(Body &&body, OnFailure &&onFailure) noexcept -> std::invoke_result_t<Body &> {
    static_assert(std::is_nothrow_invocable_v<OnFailure &, const CHAR *>,
                  "the failure path of a C boundary must not throw");
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return onFailure(kCBoundaryNoMemory);
    } catch (const std::exception &e) {
        return onFailure(e.what());
    } catch (...) {
        return onFailure("unknown exception");
    }
}

// The usual form for an operation of the one-on-success family: an exception is reported as
// `failCode` with the error line "<why>" in `err`, at the caller's line (__builtin_LINE, which
// g++ and clang both give, where clang's library lacks std::source_location).
template <class Body>
UINT32 cBoundary(ModuleError &err, UINT32 failCode, Body &&body,
                 UINT32 line = __builtin_LINE()) noexcept {
    return cBoundary(std::forward<Body>(body),
                     [&](const CHAR *why) noexcept { return err.fail(line, failCode, "%s", why); });
}

#endif  // CBOUNDARY_HPP
