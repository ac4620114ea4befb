#pragma once
// Sets one of the library's test hooks (net/test_hooks.hpp) for the length
// of a test and clears it again, whatever the test does.
#include <atomic>

#include "net/test_hooks.hpp"

namespace Quorvane {
namespace nettest {

template <typename H>
class HookSet {
public:
    HookSet(std::atomic<H>& hook, H fn) : hook_(hook) { hook_.store(fn); }
    ~HookSet() { hook_.store(nullptr); }
    HookSet(const HookSet&) = delete;
    HookSet& operator=(const HookSet&) = delete;

private:
    std::atomic<H>& hook_;
};

}  // namespace nettest
}  // namespace Quorvane
