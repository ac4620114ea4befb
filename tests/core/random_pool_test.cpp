// Random values handed out from blocks: each value once, refills on demand.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "core/random_pool.hpp"
#include "core_test_util.hpp"

namespace Quorvane {
namespace {

const auto* const sodium_env = ::testing::AddGlobalTestEnvironment(new coretest::SodiumEnvironment);

struct PoolCase {
    const char* name;
    std::size_t value_size;
    std::size_t values_per_block;
};

class RandomPoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(RandomPoolTest, HandsOutDistinctValuesAcrossRefills) {
    const PoolCase c = GetParam();
    RandomPool pool(c.value_size, c.values_per_block);
    std::set<std::array<uint8_t, 16>> seen;
    // Enough draws to empty the block several times over.
    const std::size_t draws = 4 * (c.values_per_block == 0 ? 1 : c.values_per_block) + 3;
    for (std::size_t i = 0; i < draws; ++i) {
        std::array<uint8_t, 16> value{};
        pool.next(value.data());
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), draws);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RandomPoolTest,
                         ::testing::Values(PoolCase{"Nonces", 12, 32}, PoolCase{"Masks", 4, 3},
                                           PoolCase{"OnePerBlock", 12, 1}, PoolCase{"EmptyBlockMeansOne", 12, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quorvane
