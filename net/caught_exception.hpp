#pragma once
// The server writes a line and carries on after an exception on its data
// path: bad input from a peer, a handler that failed. Bad input raises the
// library's own exceptions; any other (an out-of-range, say) is a fault in
// the code. Fuzzing builds stop at such a fault, so the fuzzer reports it
// instead of a line it never reads.
#include <exception>

#ifdef QUORVANE_FUZZING
#include <cstdio>
#include <cstdlib>

#include "core/exceptions.hpp"
#endif

namespace Quorvane {
namespace net {

inline void note_caught(const std::exception& e) {
#ifdef QUORVANE_FUZZING
    if (dynamic_cast<const Exception*>(&e) == nullptr) {
        std::fprintf(stderr, "Unexpected exception on the server's data path: %s\n", e.what());
        std::abort();
    }
#else
    (void)e;
#endif
}

}  // namespace net
}  // namespace Quorvane
