// SPDX-License-Identifier: Apache-2.0
// Exported-API conformance: hidden partition I/O, update brackets, counters.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "conformance.h"

namespace {

using Transfer = int(UDISK_CALL*)(DeviceHandle, unsigned int, unsigned char*, unsigned int);

// The virtual device with the hidden area opened read-write and, optionally, faults.
class OpenedHiddenArea {
public:
    // The faults text is pasted into the JSON unescaped, so it must itself be a valid JSON array;
    // the default is an empty list, which plans no fault.
    explicit OpenedHiddenArea(const std::string& faults = "[]") {
        device.replaceState("{\"format\": 1, \"settings\": {\"pauseScale\": 0}, \"faults\": " + faults +
                            ", \"session\": {\"hiddenAccess\": \"readwrite\"}}");
    }
    conformance::VirtualDevice device;
};

TEST(ConformanceHidden, InvalidHandleIsRefusedByEveryExport) {
    conformance::Traces traces;
    const DeviceHandle bad = UDISK_INVALID_HANDLE;
    unsigned char buffer[1024] = {};
    unsigned int value = 0;
    // These five exports share one signature, so a loop over function pointers covers them. A new
    // transfer export added here also raises the line count expected below.
    for (Transfer t :
         {cmdHiddenPartWr, cmdHiddenPartRd, cmdHiddenPartRd_OOB, cmdLimitedHiddenPartWr, cmdLimitedHiddenPartRead}) {
        EXPECT_EQ(t(bad, 0, buffer, sizeof buffer), UDISK_E_HANDLE);
    }
    EXPECT_EQ(cmdSetDataAdd(bad, 0, &value), UDISK_E_HANDLE);
    EXPECT_EQ(cmdGetDataAdd(bad, 0, &value), UDISK_E_HANDLE);
    EXPECT_EQ(cmdSetDataCut(bad, 0, &value), UDISK_E_HANDLE);
    EXPECT_EQ(cmdGetDataCut(bad, 0, &value), UDISK_E_HANDLE);
    EXPECT_EQ(cmdSetInitialAdd(bad, 0, 1), UDISK_E_HANDLE);
    EXPECT_EQ(cmdSetInitialCut(bad, 0, 1), UDISK_E_HANDLE);
    // Eleven lines are five transfers, four counter steps or reads and two counter
    // initialisations, with one identical line for each call.
    EXPECT_EQ(traces.lines(), std::vector<std::wstring>(11, L"INVALID device HANDLE \r\n"));
    // The next comparison is for the whole list, so the eleven earlier lines have to go first.
    traces.clear();
    // The brackets check no handle of their own: the transfer fails.
    EXPECT_EQ(cmdBeginUpdateData(bad), UDISK_E_TRANSFER);
    EXPECT_EQ(cmdEndUpdateData(bad), UDISK_E_TRANSFER);
    EXPECT_EQ(traces.lines(),
              (std::vector<std::wstring>{L"cmdBeginUpdateData failed\r\n", L"cmdEndUpdateData failed\r\n"}));
}

// Seven calls are refused and each leaves exactly one line, in call order. A zero length gives the
// same line as a null buffer.
TEST(ConformanceHidden, ArgumentChecks) {
    conformance::VirtualDevice device;
    conformance::Traces traces;
    unsigned char buffer[512] = {};
    EXPECT_EQ(cmdHiddenPartRd(device.handle, 0, nullptr, 512), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdHiddenPartWr(device.handle, 0, buffer, 0), UDISK_E_ARGUMENT);
    // A host block is 1024 bytes and a device sector 512, so block 0x80000000 would be sector
    // 0x100000000, one past what 32 bits can hold.
    EXPECT_EQ(cmdHiddenPartRd(device.handle, 0x80000000u, buffer, 512), UDISK_E_ARGUMENT);
    // Part sectors are refused at once, without the retries' pauses.
    EXPECT_EQ(cmdHiddenPartWr(device.handle, 0, buffer, 500), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdLimitedHiddenPartRead(device.handle, 0, buffer, 511), UDISK_E_ARGUMENT);
    unsigned int value = 0;
    // Slot 6 is refused, while CountersRoundTrip uses slots 0 and 5 successfully.
    EXPECT_EQ(cmdGetDataCut(device.handle, 6, &value), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdSetDataAdd(device.handle, 0, nullptr), UDISK_E_ARGUMENT);
    EXPECT_EQ(traces.lines(),
              (std::vector<std::wstring>{L"data buf is NULL\r\n", L"data buf is NULL\r\n",
                                         L"cmdHiddenPartRd address out of range\r\n",
                                         L"cmdHiddenPartWr length 500 is not a whole number of 512-byte sectors\r\n",
                                         L"cmdLimitedHiddenPartRead length 511 is not a whole number of 512-byte "
                                         L"sectors\r\n",
                                         L"flag \r\n", L"buf is NULL \r\n"}));
}

TEST(ConformanceHidden, ClosedAreaIsRefused) {
    conformance::VirtualDevice device;  // pauses scaled to zero
    conformance::Traces traces;
    unsigned char buffer[512] = {};
    EXPECT_EQ(cmdHiddenPartWr(device.handle, 0, buffer, sizeof buffer), UDISK_E_TRANSFER);
    EXPECT_EQ(cmdHiddenPartRd(device.handle, 0, buffer, sizeof buffer), UDISK_E_TRANSFER);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // traced.
    ASSERT_FALSE(traces.lines().empty());
    EXPECT_EQ(traces.lines().back(), L"cmdHiddenPartRd IO_in_d failed\r\n");
    // Six attempts each, and the read's own line.
    EXPECT_EQ(traces.lines().size(), 6 * conformance::refusalLines(L"IO_in_d").size() * 2 + 1);
}

TEST(ConformanceHidden, RoundTripOnTheVirtualDevice) {
    OpenedHiddenArea area;
    const DeviceHandle h = area.device.handle;
    // A failed open ends the test here, before a bad handle can cause a row of misleading transfer
    // errors.
    ASSERT_NE(h, UDISK_INVALID_HANDLE);
    std::vector<unsigned char> data(4096), back(4096);
    // The cast keeps the low eight bits: byte 0 is 7, byte 1 is 38, and byte 9 is 286 - 256 = 30.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    ASSERT_EQ(cmdHiddenPartWr(h, 10, data.data(), 4096), UDISK_OK);
    ASSERT_EQ(cmdHiddenPartRd(h, 10, back.data(), 4096), UDISK_OK);
    EXPECT_EQ(back, data);
    // Overlapping blocks: block 12 is the third KiB written above.
    std::vector<unsigned char> third(1024);
    // Block 12 lies two blocks after block 10, and 2 * 1024 gives the offset 2048 used in the
    // comparison.
    ASSERT_EQ(cmdHiddenPartRd(h, 12, third.data(), 1024), UDISK_OK);
    EXPECT_EQ(std::memcmp(third.data(), data.data() + 2048, 1024), 0);
    ASSERT_EQ(cmdLimitedHiddenPartWr(h, 10, data.data(), 1024), UDISK_OK);
    // Clearing the buffer keeps the bytes of the earlier hidden read from making the limited read
    // look right.
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(cmdLimitedHiddenPartRead(h, 10, back.data(), 1024), UDISK_OK);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), 1024), 0);
    unsigned char spare[16];
    // Host block 10 begins at device sector 10 * 2 = 20. The write count of 1 also shows that the
    // limited partition's write to its own block 10 is not counted on this sector.
    ASSERT_EQ(cmdHiddenPartRd_OOB(h, 10, spare, sizeof spare), UDISK_OK);
    EXPECT_EQ(spare[0], 20);  // device sector 20
    EXPECT_EQ(spare[4], 1);   // written once
    EXPECT_EQ(cmdBeginUpdateData(h), UDISK_OK);
    EXPECT_EQ(cmdEndUpdateData(h), UDISK_OK);
    // The first end has already closed the bracket, so an end with no matching begin must fail.
    EXPECT_EQ(cmdEndUpdateData(h), UDISK_E_TRANSFER);
}

// One device sector, and the 64 KiB a chunk of the tool's transfers holds:
// each lands where it was written and reads back whole, in both partitions.
TEST(ConformanceHidden, OneSectorAnd64KiBTransfersRoundTrip) {
    OpenedHiddenArea area;
    const DeviceHandle h = area.device.handle;
    ASSERT_NE(h, UDISK_INVALID_HANDLE);
    const struct {
        Transfer write, read;
        unsigned int address, length;
    } cases[] = {{cmdHiddenPartWr, cmdHiddenPartRd, 3, 512},
                 {cmdHiddenPartWr, cmdHiddenPartRd, 100, 65536},
                 {cmdLimitedHiddenPartWr, cmdLimitedHiddenPartRead, 7, 512},
                 {cmdLimitedHiddenPartWr, cmdLimitedHiddenPartRead, 200, 65536}};
    for (const auto& c : cases) {
        // The length is added to each failure message, since the loop runs the same assertions for
        // all four cases.
        SCOPED_TRACE(c.length);
        std::vector<unsigned char> data(c.length), back(c.length, 0);
        // Adding the address gives each case its own data: the first bytes are 3, 100, 7 and 200.
        // A read that returned another case's block would therefore not match.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + c.address);
        ASSERT_EQ(c.write(h, c.address, data.data(), c.length), UDISK_OK);
        ASSERT_EQ(c.read(h, c.address, back.data(), c.length), UDISK_OK);
        EXPECT_EQ(back, data);
    }
    // The 512 bytes at host block 3 are device sector 6, written once.
    unsigned char spare[16];
    // The 64 KiB case covers host blocks 100 to 163, which are device sectors 200 to 327, so it
    // leaves sector 6 with its single write.
    ASSERT_EQ(cmdHiddenPartRd_OOB(h, 3, spare, sizeof spare), UDISK_OK);
    EXPECT_EQ(spare[0], 6);
    EXPECT_EQ(spare[4], 1);
}

TEST(ConformanceHidden, RetriesCarryATransferThroughPassingFaults) {
    // The first two requests with sub-command 0x0C fail.
    OpenedHiddenArea area("[{\"sub\": 12, \"count\": 2}]");
    conformance::Traces traces;
    unsigned char buffer[1024] = {};
    // Two failures are within the six attempts that ClosedAreaIsRefused expects, so the third
    // attempt succeeds and the caller sees only UDISK_OK.
    EXPECT_EQ(cmdHiddenPartRd(area.device.handle, 0, buffer, sizeof buffer), UDISK_OK);
    std::vector<std::wstring> expected = conformance::refusalLines(L"IO_in_d");
    // The copy is needed because a vector may not insert a range of its own elements into itself.
    // The final list is the refusal twice and then the success line.
    const std::vector<std::wstring> refusal = expected;
    expected.insert(expected.end(), refusal.begin(), refusal.end());
    expected.push_back(L"cmdHiddenPartRd IO_in_d success\r\n");
    EXPECT_EQ(traces.lines(), expected);
}

TEST(ConformanceHidden, CountersRoundTrip) {
    conformance::VirtualDevice device;
    const DeviceHandle h = device.handle;
    // Different start values in the same slot show that the two counters are separate: one goes up
    // from 1000, the other down from 3.
    ASSERT_EQ(cmdSetInitialAdd(h, 5, 1000), UDISK_OK);
    ASSERT_EQ(cmdSetInitialCut(h, 5, 3), UDISK_OK);
    unsigned int value = 0;
    // The set calls move the counter by one and return the new value, so 1000 becomes 1001 and,
    // below, 3 becomes 2.
    ASSERT_EQ(cmdSetDataAdd(h, 5, &value), UDISK_OK);
    EXPECT_EQ(value, 1001u);
    ASSERT_EQ(cmdSetDataCut(h, 5, &value), UDISK_OK);
    EXPECT_EQ(value, 2u);
    // The get calls only read: the value is still 1001, not 1002.
    ASSERT_EQ(cmdGetDataAdd(h, 5, &value), UDISK_OK);
    EXPECT_EQ(value, 1001u);
    ASSERT_EQ(cmdGetDataCut(h, 5, &value), UDISK_OK);
    EXPECT_EQ(value, 2u);
    ASSERT_EQ(cmdGetDataAdd(h, 0, &value), UDISK_OK);
    EXPECT_EQ(value, 0u);  // the other slots are untouched
}

}  // namespace
