#include "core/random_pool.hpp"

#include <cstring>

#include <sodium.h>

namespace Quorvane {

RandomPool::RandomPool(std::size_t value_size, std::size_t values_per_block)
    : value_size_(value_size),
      block_(value_size * (values_per_block == 0 ? 1 : values_per_block)),
      offset_(block_.size()) {}

void RandomPool::next(uint8_t* out) {
    if (offset_ == block_.size()) {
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
