#include "core/random_pool.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace Quorvane {

RandomPool::RandomPool(std::size_t value_size, std::size_t values_per_block, std::size_t max_values_per_block)
    : value_size_(value_size),
      max_block_bytes_(value_size * std::max<std::size_t>({values_per_block, max_values_per_block, 1})),
      block_(value_size * (values_per_block == 0 ? 1 : values_per_block)),
      offset_(block_.size()) {}

void RandomPool::next(uint8_t* out) {
    if (offset_ == block_.size()) {
        // Every refill after the first means the last block was used up:
        // the next one is twice as large, up to the largest.
        if (drawn_ && block_.size() < max_block_bytes_) {
            block_.resize(std::min(block_.size() * 2, max_block_bytes_));
        }
        drawn_ = true;
        randombytes_buf(block_.data(), block_.size());
        offset_ = 0;
    }
    uint8_t* const value = block_.data() + offset_;
    std::memcpy(out, value, value_size_);
    // Handed out once: the copy left behind is cleared.
    sodium_memzero(value, value_size_);
    offset_ += value_size_;
}

}  // namespace Quorvane
