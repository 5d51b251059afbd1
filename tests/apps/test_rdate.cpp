// The time-protocol value to Unix seconds: the documented value, the edges
// of the era split at 2^31 and the wrap in 2036.
#include <gtest/gtest.h>

#include "apps/rdate.h"

TEST(Rdate, SecondsSince1900ToUnixAcrossTheEras) {
    struct {
        uint32_t wire;
        int64_t unix_secs;
    } cases[] = {
        {3600000000u, 1391011200},          // 2014-01-29
        {2208988800u, 0},                   // 1970-01-01
        {0x80000000u, 2147483648LL - 2208988800LL}, // top bit set: still this era (1968)
        {0xFFFFFFFFu, 4294967295LL - 2208988800LL}, // last second before the wrap
        {0u, 4294967296LL - 2208988800LL},          // the wrap: 2036-02-07 06:28:16
        {0x7FFFFFFFu, 6442450943LL - 2208988800LL}, // last value of the next era's half
    };
    for (const auto &c : cases)
        EXPECT_EQ(rdate_unix(c.wire), c.unix_secs) << c.wire;
}
