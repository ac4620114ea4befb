#pragma once
// Random values of a fixed size (packet nonces, WebSocket masking keys)
// drawn from the system's generator a block at a time.
//
// Each value is fresh output of the generator and is handed out once; one
// call per block instead of one per value saves a system call on almost
// every packet. The values are sent in the clear anyway, so holding the next
// few in memory reveals nothing.
//
// The block is sized to the traffic: it starts small, so a quiet user (an
// idle connection) holds little, and doubles at every refill up to its
// largest size, so a busy one makes one system call per that many values.
// Growing changes only how much is drawn at once, never where a value comes
// from: every value is still read from the system's generator and used once.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quorvane {

class RandomPool {
public:
    // Hands out values of `value_size` bytes, `values_per_block` per refill
    // at first, growing to `max_values_per_block` (never below the first).
    RandomPool(std::size_t value_size, std::size_t values_per_block, std::size_t max_values_per_block = 0);

    // Writes the next unused value (value_size bytes) to `out`. Not
    // thread-safe: one user at a time.
    void next(uint8_t* out);

    // How many values the current block holds (the last refill's size).
    std::size_t values_per_block() const { return block_.size() / value_size_; }

private:
    std::size_t value_size_;
    std::size_t max_block_bytes_;
    std::vector<uint8_t> block_;
    std::size_t offset_;  // start of the next unused value; block_.size() when empty
    bool drawn_ = false;  // whether the block has been filled once
};

}  // namespace Quorvane
