#pragma once
// Random values of a fixed size (packet nonces, WebSocket masking keys)
// drawn from the system's generator a block at a time.
//
// Each value is fresh output of the generator and is handed out once; one
// call per block instead of one per value saves a system call on almost
// every packet. The values are sent in the clear anyway, so holding the next
// few in memory reveals nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorvane {

class RandomPool {
public:
    // Hands out values of `value_size` bytes, `values_per_block` per refill.
    RandomPool(std::size_t value_size, std::size_t values_per_block);

    // Writes the next unused value (value_size bytes) to `out`. Not
    // thread-safe: one user at a time.
    void next(uint8_t* out);

private:
    std::size_t value_size_;
    std::vector<uint8_t> block_;
    std::size_t offset_;  // start of the next unused value; block_.size() when empty
};

}  // namespace Quorvane
