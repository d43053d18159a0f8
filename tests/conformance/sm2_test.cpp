// SPDX-License-Identifier: Apache-2.0
// Exported-API conformance of the SM2 secure channel.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conformance.h"

namespace {

TEST(ConformanceSm2, InvalidHandleIsRefusedByEveryExport) {
    conformance::Traces traces;
    const DeviceHandle bad = UDISK_INVALID_HANDLE;
    unsigned char buf[256] = {};
    EXPECT_EQ(cmdGetRandom(bad, buf, 16), UDISK_E_HANDLE);
    EXPECT_EQ(cmdFirmwareToGenerateKeyPair(bad), UDISK_E_HANDLE);
    EXPECT_EQ(cmdSendGenerateECKey(bad), UDISK_E_HANDLE);
    EXPECT_EQ(cmdSendBuf(bad, buf, 16), UDISK_E_HANDLE);
    EXPECT_EQ(cmdUsbSignPcVerify(bad, "ID"), UDISK_E_HANDLE);
    EXPECT_EQ(cmdPCSignUsbVerify(bad), UDISK_E_HANDLE);
    EXPECT_EQ(cmdUsbEncPcDec(bad, buf, 16), UDISK_E_HANDLE);
    ASSERT_EQ(traces.lines().size(), 7u);
    for (const std::wstring& line : traces.lines()) EXPECT_EQ(line, L"INVALID device HANDLE \r\n");
}

TEST(ConformanceSm2, ArgumentsAreCheckedBeforeAnyTraffic) {
    conformance::VirtualDevice device;
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    unsigned char buf[600] = {};
    EXPECT_EQ(cmdGetRandom(device.handle, nullptr, 16), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdGetRandom(device.handle, buf, 0), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdGetRandom(device.handle, buf, 513), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdSendBuf(device.handle, nullptr, 4), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdSendBuf(device.handle, buf, 0), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdSendBuf(device.handle, buf, 133), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdUsbSignPcVerify(device.handle, nullptr), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdUsbEncPcDec(device.handle, nullptr, 4), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdUsbEncPcDec(device.handle, buf, 0), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdUsbEncPcDec(device.handle, buf, 129), UDISK_E_ARGUMENT);
}

TEST(ConformanceSm2, ExchangesEndToEndOnTheVirtualDevice) {
    conformance::VirtualDevice device;
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    unsigned char a[512], b[512];
    ASSERT_EQ(cmdGetRandom(device.handle, a, 512), UDISK_OK);
    ASSERT_EQ(cmdGetRandom(device.handle, b, 512), UDISK_OK);
    EXPECT_NE(std::memcmp(a, b, 512), 0);

    const unsigned char data[] = "sent encrypted";
    EXPECT_EQ(cmdSendBuf(device.handle, data, sizeof data), UDISK_E_TRANSFER);  // no device key yet
    ASSERT_EQ(cmdFirmwareToGenerateKeyPair(device.handle), UDISK_OK);
    EXPECT_EQ(cmdSendBuf(device.handle, data, sizeof data), UDISK_OK);
    EXPECT_EQ(cmdSendBuf(device.handle, a, 132), UDISK_OK);
    EXPECT_EQ(cmdUsbSignPcVerify(device.handle, "1234567812345678"), UDISK_OK);
    EXPECT_EQ(cmdUsbSignPcVerify(device.handle, std::string(32, 'i').c_str()), UDISK_OK);

    ASSERT_EQ(cmdSendGenerateECKey(device.handle), UDISK_OK);
    EXPECT_EQ(cmdPCSignUsbVerify(device.handle), UDISK_OK);
    unsigned char out[129];
    ASSERT_EQ(cmdUsbEncPcDec(device.handle, out, 128), UDISK_OK);
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(out)), 128u);
    EXPECT_EQ(std::memcmp(out, "Encrypted by the virtual device", 31), 0);

    // A new device key pair: the next exchanges read it afresh.
    ASSERT_EQ(cmdFirmwareToGenerateKeyPair(device.handle), UDISK_OK);
    EXPECT_EQ(cmdUsbSignPcVerify(device.handle, "ID"), UDISK_OK);
    EXPECT_EQ(cmdSendBuf(device.handle, data, 1), UDISK_OK);
}

// Two threads run the SM2 commands on two devices at once: the calls take
// turns on the process-wide SM2 state, so each gives the result it gives
// alone. Only the first thread makes host keys, so its own decryptions always
// use the key it wrote to its device; the second thread's host signatures use
// whichever key is current (its device gives the verdict 0, the host's own
// check passes: 0 either way).
TEST(ConformanceSm2, TwoThreadsOnTwoDevicesTakeTurns) {
    if (conformance::servedDevice()) GTEST_SKIP() << "the rig serves one device";
    conformance::VirtualDevice first, second;
    ASSERT_NE(first.handle, UDISK_INVALID_HANDLE);
    ASSERT_NE(second.handle, UDISK_INVALID_HANDLE);
    for (DeviceHandle h : {second.handle, first.handle}) {
        ASSERT_EQ(cmdFirmwareToGenerateKeyPair(h), UDISK_OK);
        ASSERT_EQ(cmdSendGenerateECKey(h), UDISK_OK);
    }
    constexpr int kRounds = 12;
    std::vector<int> firstFailures, secondFailures;
    std::thread a([&] {
        const unsigned char data[] = "first thread";
        for (int i = 0; i < kRounds; ++i) {
            unsigned char out[33] = {};
            const int results[] = {cmdSendGenerateECKey(first.handle),
                                   cmdUsbEncPcDec(first.handle, out, 32),
                                   std::memcmp(out, "Encrypted by the virtual device ", 32),
                                   cmdSendBuf(first.handle, data, sizeof data),
                                   cmdUsbSignPcVerify(first.handle, "FIRST"),
                                   cmdPCSignUsbVerify(first.handle)};
            for (int r : results) {
                if (r != 0) firstFailures.push_back(r);
            }
        }
    });
    std::thread b([&] {
        unsigned char data[132];
        for (size_t k = 0; k < sizeof data; ++k) data[k] = static_cast<unsigned char>(k);
        for (int i = 0; i < kRounds; ++i) {
            const int results[] = {cmdPCSignUsbVerify(second.handle), cmdUsbSignPcVerify(second.handle, "SECOND"),
                                   cmdSendBuf(second.handle, data, sizeof data)};
            for (int r : results) {
                if (r != 0) secondFailures.push_back(r);
            }
        }
    });
    a.join();
    b.join();
    EXPECT_TRUE(firstFailures.empty()) << firstFailures.size() << " failed calls, first " << firstFailures[0];
    EXPECT_TRUE(secondFailures.empty()) << secondFailures.size() << " failed calls, first " << secondFailures[0];
    // Afterwards one thread alone sees the state as it left it.
    unsigned char out[17] = {};
    ASSERT_EQ(cmdSendGenerateECKey(second.handle), UDISK_OK);
    EXPECT_EQ(cmdUsbEncPcDec(second.handle, out, 16), UDISK_OK);
    EXPECT_EQ(std::memcmp(out, "Encrypted by the", 16), 0);
}

TEST(ConformanceSm2, MisbehavingDeviceIsDetected) {
    conformance::VirtualDevice device;
    ASSERT_EQ(cmdFirmwareToGenerateKeyPair(device.handle), UDISK_OK);
    ASSERT_EQ(cmdSendGenerateECKey(device.handle), UDISK_OK);
    CloseDevice(device.handle);
    // Edit the device's state: a bad signature and a corrupted check value.
    std::string path = device.dir + "/device.json";
    std::string text;
    {
        std::ifstream in(path);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const char* key : {"\"badSignature\": false", "\"badCheckValue\": false"}) {
        size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        std::string replaced = key;
        replaced.replace(replaced.find("false"), 5, "true");
        text.replace(at, std::strlen(key), replaced);
    }
    device.handle = UDISK_INVALID_HANDLE;
    device.replaceState(text);
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    EXPECT_EQ(cmdUsbSignPcVerify(device.handle, "ID"), UDISK_E_ANSWER);
    unsigned char out[17];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(cmdUsbEncPcDec(device.handle, out, 16), UDISK_E_DECRYPT);
    EXPECT_EQ(out[0], 0xEE);
}

}  // namespace

namespace {

std::vector<unsigned char> exportedHostKey() {
    const int length = UdiskExportHostKey(nullptr, 0);
    EXPECT_GT(length, 0);
    std::vector<unsigned char> der(length > 0 ? length : 0);
    EXPECT_EQ(UdiskExportHostKey(der.data(), length), length);
    return der;
}

TEST(ConformanceSm2, HostKeyReadOutAndLoadedAgainServesTheDeviceThatHoldsIt) {
    conformance::VirtualDevice device;
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    ASSERT_EQ(cmdFirmwareToGenerateKeyPair(device.handle), UDISK_OK);
    ASSERT_EQ(cmdSendGenerateECKey(device.handle), UDISK_OK);
    const std::vector<unsigned char> first = exportedHostKey();
    // A second pair replaces the first on the device and in the slot.
    ASSERT_EQ(cmdSendGenerateECKey(device.handle), UDISK_OK);
    const std::vector<unsigned char> second = exportedHostKey();
    EXPECT_NE(first, second);

    // The device encrypts under the second pair: only that one decrypts.
    unsigned char out[33] = {};
    ASSERT_EQ(UdiskImportHostKey(first.data(), static_cast<int>(first.size())), UDISK_OK);
    EXPECT_EQ(exportedHostKey(), first);
    EXPECT_EQ(cmdUsbEncPcDec(device.handle, out, 32), UDISK_E_DECRYPT);
    ASSERT_EQ(UdiskImportHostKey(second.data(), static_cast<int>(second.size())), UDISK_OK);
    EXPECT_EQ(cmdUsbEncPcDec(device.handle, out, 32), UDISK_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "Encrypted by the virtual device ");
    EXPECT_EQ(cmdPCSignUsbVerify(device.handle), UDISK_OK);

    // Bytes that are no key leave the loaded pair in place.
    const unsigned char junk[16] = {0x30, 0x0E};
    EXPECT_EQ(UdiskImportHostKey(junk, sizeof junk), UDISK_E_ANSWER);
    EXPECT_EQ(UdiskImportHostKey(nullptr, 16), UDISK_E_ARGUMENT);
    EXPECT_EQ(exportedHostKey(), second);
}

// The device's verdict on the host's signature, as it sent it: 1 (01 00 00
// 00) for the host key pair it holds, 0 for another, while the host's own
// check passes either way; none after a call that read none.
TEST(ConformanceSm2, DeviceVerdictIsReadOutAsTheDeviceSentIt) {
    conformance::VirtualDevice device;
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    ASSERT_EQ(cmdFirmwareToGenerateKeyPair(device.handle), UDISK_OK);
    ASSERT_EQ(cmdSendGenerateECKey(device.handle), UDISK_OK);
    const std::vector<unsigned char> first = exportedHostKey();
    ASSERT_EQ(cmdSendGenerateECKey(device.handle), UDISK_OK);

    unsigned char verdict[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(cmdPCSignUsbVerify(device.handle), UDISK_OK);
    ASSERT_EQ(UdiskLastDeviceVerdict(verdict), UDISK_OK);
    EXPECT_EQ(std::vector<unsigned char>(verdict, verdict + 4), (std::vector<unsigned char>{1, 0, 0, 0}));

    ASSERT_EQ(UdiskImportHostKey(first.data(), static_cast<int>(first.size())), UDISK_OK);
    ASSERT_EQ(cmdPCSignUsbVerify(device.handle), UDISK_OK);  // the library does not look at the verdict
    ASSERT_EQ(UdiskLastDeviceVerdict(verdict), UDISK_OK);
    EXPECT_EQ(std::vector<unsigned char>(verdict, verdict + 4), (std::vector<unsigned char>{0, 0, 0, 0}));

    EXPECT_EQ(UdiskLastDeviceVerdict(nullptr), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdPCSignUsbVerify(UDISK_INVALID_HANDLE), UDISK_E_HANDLE);
    EXPECT_EQ(UdiskLastDeviceVerdict(verdict), UDISK_E_REFUSED);
}

// Loading and reading out the host key take turns with the commands that use
// it: every read-out is one of the two pairs loaded, never a torn one, and a
// host signature made meanwhile still passes the host's own check.
TEST(ConformanceSm2, HostKeyLoadsTakeTurnsWithItsUsers) {
    conformance::VirtualDevice device;
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    ASSERT_EQ(cmdSendGenerateECKey(device.handle), UDISK_OK);
    const std::vector<unsigned char> first = exportedHostKey();
    ASSERT_EQ(cmdSendGenerateECKey(device.handle), UDISK_OK);
    const std::vector<unsigned char> second = exportedHostKey();
    constexpr int kRounds = 40;
    int loadFailures = 0, strangeReadOuts = 0, signFailures = 0;
    std::thread loader([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::vector<unsigned char>& key = i % 2 ? first : second;
            if (UdiskImportHostKey(key.data(), static_cast<int>(key.size())) != UDISK_OK) ++loadFailures;
        }
    });
    std::thread user([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<unsigned char> der(512);
            const int length = UdiskExportHostKey(der.data(), static_cast<int>(der.size()));
            der.resize(length > 0 ? static_cast<size_t>(length) : 0);
            if (der != first && der != second) ++strangeReadOuts;
            if (i % 8 == 0 && cmdPCSignUsbVerify(device.handle) != UDISK_OK) ++signFailures;
        }
    });
    loader.join();
    user.join();
    EXPECT_EQ(loadFailures, 0);
    EXPECT_EQ(strangeReadOuts, 0);
    EXPECT_EQ(signFailures, 0);
}

}  // namespace
