// Random values handed out from blocks: each value once, refills on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "core/random_pool.hpp"
#include "core_test_util.hpp"

namespace Quorvane {
namespace {

const auto* const sodium_env = ::testing::AddGlobalTestEnvironment(new coretest::SodiumEnvironment);

struct PoolCase {
    const char* name;
    std::size_t value_size;
    std::size_t values_per_block;
    std::size_t max_values_per_block;  // 0: the blocks keep their first size
};

class RandomPoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(RandomPoolTest, HandsOutDistinctValuesAcrossRefills) {
    const PoolCase c = GetParam();
    RandomPool pool(c.value_size, c.values_per_block, c.max_values_per_block);
    std::set<std::array<uint8_t, 16>> seen;
    // Enough draws to empty the largest block several times over.
    const std::size_t draws = 4 * std::max<std::size_t>({c.values_per_block, c.max_values_per_block, 1}) + 3;
    for (std::size_t i = 0; i < draws; ++i) {
        std::array<uint8_t, 16> value{};
        pool.next(value.data());
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), draws);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RandomPoolTest,
                         ::testing::Values(PoolCase{"Nonces", 12, 32, 0}, PoolCase{"Masks", 4, 3, 0},
                                           PoolCase{"OnePerBlock", 12, 1, 0}, PoolCase{"EmptyBlockMeansOne", 12, 0, 0},
                                           PoolCase{"Growing", 12, 32, 256}, PoolCase{"GrowingOddMax", 4, 3, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// The block doubles at each refill after the first, up to the largest
// size, and a pool whose largest is below its first keeps the first.
TEST(RandomPoolGrowth, BlockDoublesPerRefillUpToTheLargest) {
    struct Step {
        std::size_t draws;            // values drawn before looking
        std::size_t values_per_block;  // the block size then
    };
    const struct {
        std::size_t first;
        std::size_t largest;
        std::vector<Step> steps;
    } cases[] = {
        {32, 256, {{1, 32}, {32, 32}, {33, 64}, {96, 64}, {97, 128}, {225, 256}, {481, 256}, {737, 256}}},
        {3, 10, {{3, 3}, {4, 6}, {10, 10}, {20, 10}}},
        {8, 4, {{1, 8}, {9, 8}, {17, 8}}},
    };
    for (const auto& c : cases) {
        RandomPool pool(12, c.first, c.largest);
        std::size_t drawn = 0;
        uint8_t value[12];
        for (const Step& step : c.steps) {
            for (; drawn < step.draws; ++drawn) {
                pool.next(value);
            }
            EXPECT_EQ(pool.values_per_block(), step.values_per_block)
                << "first " << c.first << ", largest " << c.largest << ", after " << drawn << " draws";
        }
    }
}

}  // namespace
}  // namespace Quorvane
