// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

// C linkage matches the unmangled name the C file defines.
extern "C" int udisk_c_calls(void);

TEST(Conformance, HeaderWorksFromC) { EXPECT_EQ(udisk_c_calls(), 0); }
