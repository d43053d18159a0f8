// SPDX-License-Identifier: Apache-2.0
#include "support/fixtures.h"

#include <atomic>
#include <random>

namespace udisk::test {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    auto base = std::filesystem::temp_directory_path();
    path_ = (base / ("udisk-test-" + std::to_string(random()) + "-" + std::to_string(counter++))).string();
    std::filesystem::create_directories(path_);
    // Private, as a virtual device's directory should be (others' access draws a warning).
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void VirtualDeviceTest::SetUp() {
    handle = transport::openDevice(("virtual:" + dir.path()).c_str());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    traces.clear();
}

void VirtualDeviceTest::TearDown() {
    if (handle != UDISK_INVALID_HANDLE) transport::closeDevice(handle);
}

void VirtualDeviceTest::reopen() {
    transport::closeDevice(handle);
    const size_t before = lines().size();
    handle = transport::openDevice(("virtual:" + dir.path()).c_str());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    // As after the first open, what the opening traced (warnings about the
    // directory) is not the test's.
    lines().resize(before);
    TraceCapture::wide().resize(before);
}

emulator::Device& VirtualDeviceTest::device() {
    auto link = transport::lookup(handle);
    return dynamic_cast<platform::VirtualLink&>(*link).device();
}

}  // namespace udisk::test
