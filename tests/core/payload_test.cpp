#include <gtest/gtest.h>

#include "core/payload.hpp"

using namespace Quorvane;

TEST(PayloadSmoke, SerializesOpCodeBigEndian) {
    EXPECT_EQ(Payload(0x1234, {}).serialize(), (Bytes{0x12, 0x34}));
}
