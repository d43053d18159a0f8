// UdiskVersion: the version the library was built as.
#include <gtest/gtest.h>

#include <string>

#include "udiskapi.h"

TEST(Version, IsTheProjectVersionAndStaysTheSameText) {
    const char* version = UdiskVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version), UDISK_EXPECTED_VERSION);
    // Static text: the same pointer on every call, nothing to free.
    EXPECT_EQ(UdiskVersion(), version);
}
