// SPDX-License-Identifier: Apache-2.0
// UdiskVersion: the version the library was built as, and the header's
// version macros that a caller compiles against.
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

TEST(Version, HeaderMacrosAreTheLoadedLibrarysVersion) {
    const std::string header = std::to_string(UDISKAPI_VERSION_MAJOR) + "." + std::to_string(UDISKAPI_VERSION_MINOR) +
                               "." + std::to_string(UDISKAPI_VERSION_PATCH);
    EXPECT_EQ(header, UdiskVersion());
    EXPECT_EQ(UDISKAPI_VERSION_NUMBER,
              UDISKAPI_VERSION_MAJOR * 10000 + UDISKAPI_VERSION_MINOR * 100 + UDISKAPI_VERSION_PATCH);
    static_assert(UDISKAPI_VERSION_MINOR < 100 && UDISKAPI_VERSION_PATCH < 100,
                  "the version number keeps two digits for minor and patch");
}

// The number is usable by the preprocessor, as callers test it.
#if !defined(UDISKAPI_VERSION_NUMBER) || UDISKAPI_VERSION_NUMBER < 10000
#error "UDISKAPI_VERSION_NUMBER is not a preprocessor number of version 1 or later"
#endif
