// SPDX-License-Identifier: Apache-2.0
// Exported-API conformance: a console receiver keeps the library off the
// process's console (UdiskSetConsoleReceiver).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define lseek _lseek
#define close _close
#define open _open
#else
#include <unistd.h>
#endif

#include "conformance.h"

namespace {

struct Event {
    int event;
    std::string exportName;
    std::wstring text;
};
std::vector<Event> g_events;
const char* g_answer = nullptr;  // the word a read gets; null: none

int UDISK_CALL receive(int event, const char* exportName, const wchar_t* text, char* reply, int capacity) {
    g_events.push_back({event, exportName, text});
    if (event != UDISK_CONSOLE_READ || !g_answer) return 0;
    std::snprintf(reply, static_cast<size_t>(capacity), "%s", g_answer);
    return 1;
}

// Standard output goes to a file and standard input comes from one while it
// lives; it tells what reached the one and what was taken from the other.
class RedirectedStreams {
public:
    explicit RedirectedStreams(const std::string& dir) : out_(dir + "/stdout.txt"), in_(dir + "/stdin.txt") {
        std::ofstream(in_) << "WORD-FROM-STDIN\n";
        std::fflush(stdout);
        savedOut_ = dup(1);
        savedIn_ = dup(0);
        const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        inFd_ = open(in_.c_str(), O_RDONLY);
        dup2(out, 1);
        dup2(inFd_, 0);
        close(out);
    }
    ~RedirectedStreams() { restore(); }
    void restore() {
        if (savedOut_ < 0) return;
        std::fflush(stdout);
        consumed_ = lseek(inFd_, 0, SEEK_CUR);
        dup2(savedOut_, 1);
        dup2(savedIn_, 0);
        close(savedOut_);
        close(savedIn_);
        close(inFd_);
        savedOut_ = -1;
    }
    std::string written() {
        restore();
        std::ifstream in(out_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    long consumed() {
        restore();
        return static_cast<long>(consumed_);
    }

private:
    std::string out_, in_;
    int savedOut_ = -1, savedIn_ = -1, inFd_ = -1;
    long long consumed_ = 0;
};

class ConformanceConsole : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        g_answer = nullptr;
    }
    void TearDown() override { UdiskSetConsoleReceiver(nullptr); }
};

// The secure channel's lines, the identity re-read and the wait after a
// failure reach the receiver with the export that made them; nothing reaches
// standard output and nothing is read from standard input.
TEST_F(ConformanceConsole, SecureChannelUsesTheReceiverOnly) {
    conformance::VirtualDevice device;
    ASSERT_EQ(cmdFirmwareToGenerateKeyPair(device.handle), UDISK_OK);
    EXPECT_EQ(UdiskSetConsoleReceiver(receive), nullptr);
    RedirectedStreams streams(device.dir);
    g_answer = "ID-FROM-RECEIVER";
    EXPECT_EQ(cmdUsbSignPcVerify(device.handle, std::string(33, 'A').c_str()), UDISK_OK);
    g_answer = nullptr;
    EXPECT_EQ(cmdUsbSignPcVerify(device.handle, std::string(33, 'A').c_str()), UDISK_E_ARGUMENT);
    EXPECT_EQ(streams.written(), "");
    EXPECT_EQ(streams.consumed(), 0);
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[0].event, UDISK_CONSOLE_READ);
    EXPECT_EQ(g_events[0].exportName, "cmdUsbSignPcVerify");
    EXPECT_EQ(g_events[0].text, L"Please input the ID data again : \n");
    EXPECT_EQ(g_events[1].event, UDISK_CONSOLE_OUT);
    EXPECT_EQ(g_events[1].text, L"SM2_verify Success!\n");
    EXPECT_EQ(g_events[2].event, UDISK_CONSOLE_READ);
    EXPECT_EQ(UdiskSetConsoleReceiver(nullptr), receive);
}

TEST_F(ConformanceConsole, AFailedVerificationWaitsThroughTheReceiver) {
    conformance::VirtualDevice device(0.0, "\"sm2\": {\"badSignature\": true}");
    ASSERT_EQ(cmdFirmwareToGenerateKeyPair(device.handle), UDISK_OK);
    UdiskSetConsoleReceiver(receive);
    RedirectedStreams streams(device.dir);
    EXPECT_EQ(cmdUsbSignPcVerify(device.handle, "ID"), UDISK_E_ANSWER);
    EXPECT_EQ(streams.written(), "");
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[0].event, UDISK_CONSOLE_ERR);
    EXPECT_EQ(g_events[0].text, L"error: SM2_VERIFY 575\n");
    EXPECT_EQ(g_events[1].event, UDISK_CONSOLE_OUT);
    EXPECT_EQ(g_events[1].text, L"SM2_verify Failed!\n");
    EXPECT_EQ(g_events[2].event, UDISK_CONSOLE_PAUSE);
    for (const Event& e : g_events) EXPECT_EQ(e.exportName, "cmdUsbSignPcVerify");
}

// The volume flow's geometry line, once per layout.
TEST_F(ConformanceConsole, VolumeFlowLinesReachTheReceiver) {
    conformance::VirtualDevice device;
    CloseDevice(device.handle);
    device.handle = UDISK_INVALID_HANDLE;
    UdiskSetConsoleReceiver(receive);
    RedirectedStreams streams(device.dir);
    const std::string path = "virtual:" + device.dir;
    cmdCreateEncryptedPartition(path.c_str(), UDISK_FS_FAT, "CONSOLE");  // -9 where no mkfs is at hand
    EXPECT_EQ(streams.written(), "");
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events[0].event, UDISK_CONSOLE_OUT);
    EXPECT_EQ(g_events[0].exportName, "cmdCreateEncryptedPartition");
    EXPECT_EQ(g_events[0].text, L"IOCTL_DISK_GET_DRIVE_GEOMETRY ");
}

}  // namespace
