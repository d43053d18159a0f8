// SPDX-License-Identifier: Apache-2.0
// Common fixtures: test services, trace capture, temporary directories and
// virtual devices opened on them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/virtual/virtual_link.h"
#include "support/scripted_link.h"
#include "support/test_services.h"
#include "support/trace_capture.h"
#include "transport/handles.h"

namespace udisk::test {

// A directory that is removed with everything in it when the test ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    std::string path_;
};

// Every core test runs with the recording clock and captured console and trace.
class CoreTest : public ::testing::Test {
protected:
    TestServices os;
    TraceCapture traces;

    std::vector<std::string>& lines() { return TraceCapture::lines(); }
};

// A command without parameters or data: 0xFC, the sub-command, zeros, sent buffered.
inline void expectPlainCommand(const Sent& s, uint8_t sub) {
    const std::vector<uint8_t> cdb(s.cdb, s.cdb + 16);
    std::vector<uint8_t> expected(16, 0);
    expected[0] = 0xFC;
    expected[1] = sub;
    EXPECT_EQ(cdb, expected);
    EXPECT_TRUE(s.buffered);
    EXPECT_EQ(s.length, 0u);
}

// A core test on a scripted link (`dev`): every request recorded, answers
// scripted; unscripted requests succeed with a zeroed answer.
class ScriptedDeviceTest : public CoreTest {
protected:
    Scripted dev = openScripted();
    void TearDown() override { transport::closeDevice(dev.handle); }
    // Forgets the traces, sleeps and requests of the previous case.
    void restart() {
        traces.clear();
        os.sleeps.clear();
        dev.record->sent.clear();
    }
};

// A core test on a fresh virtual device.
class VirtualDeviceTest : public CoreTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Closes and opens the device again (the state persists in the directory).
    void reopen();
    emulator::Device& device();
    // A section of the state as the device would save it now (a copy).
    const emulator::Json state(const std::string& section) { return device().state()[section]; }
    // Sets one value of the state between two requests, as an edit of
    // device.json would: `pointer` is a JSON pointer ("/sm2/badSignature").
    // Saved with the next request that saves (device().changed() makes the
    // next request save).
    void setState(const std::string& pointer, emulator::Json value) {
        device().edit([&](emulator::Json& s) { s[emulator::Json::json_pointer(pointer)] = std::move(value); });
    }

    TempDir dir;
    DeviceHandle handle = UDISK_INVALID_HANDLE;
};

}  // namespace udisk::test
