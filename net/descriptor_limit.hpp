#pragma once
// The process's limit on open descriptors, which bounds how many connections
// a server can hold at once.
#include <cstdint>

namespace Quorvane {
namespace net {

// Raises the soft RLIMIT_NOFILE to the hard limit (a server should be able to
// use every descriptor it is allowed) and returns the soft limit in force
// afterwards; 0 when it cannot be read. Never throws.
uint64_t raise_descriptor_limit() noexcept;

}  // namespace net
}  // namespace Quorvane
