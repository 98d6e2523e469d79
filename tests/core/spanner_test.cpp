// SPDX-License-Identifier: MIT
#include "wspd/spanner.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "wspd/decomposition.h"
#include "test_support.h"

namespace {

TEST(spanner, separation_needs_finite_t_above_one) {
    EXPECT_EQ(spanner_separation(3.0), 8.0);
    EXPECT_EQ(spanner_separation(1.5), 20.0);
    EXPECT_EQ(spanner_separation(std::numeric_limits<double>::max()), 4.0);
    // t at or below 1, infinite, or NaN must each be rejected rather than yield a separation.
    for (const double t : {1.0, 0.5, -2.0, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(spanner_separation(t), std::invalid_argument) << t;
}

}  // namespace
