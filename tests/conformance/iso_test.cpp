// SPDX-License-Identifier: Apache-2.0
// Exported-API conformance: CD-ROM image writing into the virtual device's areas.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conformance.h"

namespace {

using Writer = int(UDISK_CALL*)(DeviceHandle, const char*, ProgressCallback, int);

// The defaulted comparison lets whole vectors of calls be compared with EXPECT_EQ, so count, order
// and values are checked together.
struct Call {
    int user, written, total;
    bool operator==(const Call&) const = default;
};
// The callback of these exports passes on only an int and no pointer, so the recorded calls have
// to live in static storage that record can reach.
std::vector<Call>& calls() {
    static std::vector<Call> c;
    return c;
}
int& stopAfter() {  // calls answered 1 before the one that answers 0; -1: never stop
    static int n = -1;
    return n;
}
int UDISK_CALL record(int user, int written, int total) {
    calls().push_back({user, written, total});
    // The call is stored before the test, so the size is at least 1. With stopAfter 1, the first
    // call compares 1 with 2 and answers 1, the second compares 2 with 2 and answers 0. With -1
    // the right side is 0 and never matches.
    return static_cast<int>(calls().size()) == stopAfter() + 1 ? 0 : 1;
}

// A file that cannot be opened gives an empty vector, so a missing area shows up as a mismatch and
// not as an exception.
std::vector<char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ConformanceIso : public ::testing::Test {
protected:
    void SetUp() override {
        // The statics outlive the fixture object, so calls and the stop point from one test would
        // otherwise leak into the next.
        calls().clear();
        stopAfter() = -1;
    }
    // An image of `size` bytes that are never zero, in the test's own directory.
    std::string image(size_t size) {
        std::vector<char> data(size);
        // The values run from 1 to 251, so the zero padding can be told from image data. As 251
        // does not divide 65536, chunks start differently: the first with 1, the second with 65536
        // % 251 + 1 = 26.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251 + 1);
        // The number of images made so far is part of the name, so two images in one test do not
        // overwrite each other.
        const std::string path = device.dir + "-image" + std::to_string(images.size()) + ".iso";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        images.push_back(path);
        return path;
    }
    void TearDown() override {
        // Removing a file that is already gone is no error, so a test may delete its image itself.
        for (const std::string& path : images) std::filesystem::remove(path);
    }
    std::string area(const char* name) const { return (std::filesystem::path(device.dir) / name).string(); }

    conformance::VirtualDevice device;
    std::vector<std::string> images;
};

TEST_F(ConformanceIso, BothExportsWriteTheirAreaAndReportProgress) {
    // This size is two full chunks and one byte, 2 * 65536 + 1, so the last chunk is nearly all
    // padding.
    const std::string path = image(131073);
    std::vector<char> expected = bytesOf(path);
    expected.resize(3 * 65536, 0);  // the last chunk is filled up with zeros
    struct {
        Writer write;
        const char* file;
    } cases[] = {{cmdWriteISO, "cdrom.img"}, {cmdWriteRestoreISO, "restore.img"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        calls().clear();
        ASSERT_EQ(c.write(device.handle, path.c_str(), record, 0x5EED), UDISK_OK);
        // Progress counts image bytes, not padded ones: the last call reports 131073, although
        // 196608 bytes land in the area.
        EXPECT_EQ(calls(),
                  (std::vector<Call>{{0x5EED, 65536, 131073}, {0x5EED, 131072, 131073}, {0x5EED, 131073, 131073}}));
        EXPECT_TRUE(bytesOf(area(c.file)) == expected);
    }
    // A null callback and an empty image.
    EXPECT_EQ(cmdWriteISO(device.handle, path.c_str(), nullptr, 0), UDISK_OK);
    EXPECT_EQ(cmdWriteISO(device.handle, image(0).c_str(), record, 0), UDISK_OK);
}

// The context form: the same areas and chunks, the caller's pointer and
// 64-bit counts in the callback.
struct ContextCall {
    void* context;
    uint64_t written, total;
    bool operator==(const ContextCall&) const = default;
};
// The state travels through the context pointer, so each write can have its own record and nothing
// needs resetting between tests.
struct ContextProgress {
    std::vector<ContextCall> calls;
    // SIZE_MAX + 1 wraps to 0 for an unsigned type, and the size is at least 1 once a call is
    // stored, so the default never stops a write.
    size_t stopAfter = SIZE_MAX;  // calls answered 1 before the one that answers 0
};
int UDISK_CALL recordContext(void* context, uint64_t written, uint64_t total) {
    auto* progress = static_cast<ContextProgress*>(context);
    progress->calls.push_back({context, written, total});
    return progress->calls.size() == progress->stopAfter + 1 ? 0 : 1;
}
using ContextWriter = int(UDISK_CALL*)(DeviceHandle, const char*, UdiskImageProgress, void*);

TEST_F(ConformanceIso, ContextExportsWriteTheirAreaWithTheCallersPointer) {
    const std::string path = image(131073);
    std::vector<char> expected = bytesOf(path);
    expected.resize(3 * 65536, 0);
    struct {
        ContextWriter write;
        const char* file;
        const wchar_t* name;
    } cases[] = {{UdiskWriteISO, "cdrom.img", L"cmdWriteISO"},
                 {UdiskWriteRestoreISO, "restore.img", L"cmdWriteRestoreISO"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // With the old area file gone, the bytes compared below must come from this write.
        std::filesystem::remove(area(c.file));
        ContextProgress progress;
        ASSERT_EQ(c.write(device.handle, path.c_str(), recordContext, &progress), UDISK_OK);
        EXPECT_EQ(progress.calls,
                  (std::vector<ContextCall>{
                      {&progress, 65536, 131073}, {&progress, 131072, 131073}, {&progress, 131073, 131073}}));
        EXPECT_TRUE(bytesOf(area(c.file)) == expected);
        // Without a callback, with a context no one reads.
        EXPECT_EQ(c.write(device.handle, path.c_str(), nullptr, &progress), UDISK_OK);
        // The count is still the three calls of the first write, so the write without a callback
        // left the context alone.
        EXPECT_EQ(progress.calls.size(), 3u);

        // Stopped after the first chunk.
        ContextProgress stopping;
        stopping.stopAfter = 1;
        EXPECT_EQ(c.write(device.handle, path.c_str(), recordContext, &stopping), UDISK_E_CANCELLED);
        // The first report is answered 1 and the second 0, so the write ends at the second call.
        EXPECT_EQ(stopping.calls.size(), 2u);

        conformance::Traces traces;
        EXPECT_EQ(c.write(UDISK_INVALID_HANDLE, path.c_str(), recordContext, &progress), UDISK_E_HANDLE);
        const std::string missing = device.dir + "-absent.iso";
        EXPECT_EQ(c.write(device.handle, missing.c_str(), recordContext, &progress), UDISK_E_IMAGE_FILE);
        ASSERT_EQ(traces.lines().size(), 1u);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The error number that follows is left out of the comparison.
        EXPECT_EQ(traces.lines()[0].rfind(std::wstring(c.name) + L" open image failed with error ", 0), 0u)
            << std::string(traces.lines()[0].begin(), traces.lines()[0].end());
        EXPECT_EQ(progress.calls.size(), 3u);
    }
    // The CD-ROM form checks the partition as cmdWriteISO does.
    device.replaceState("{\"format\": 1, \"settings\": {\"pauseScale\": 0}, \"partition\": {\"flags\": 1}}");
    ContextProgress progress;
    EXPECT_EQ(UdiskWriteISO(device.handle, path.c_str(), recordContext, &progress), UDISK_E_NO_PARTITION);
    EXPECT_EQ(UdiskWriteRestoreISO(device.handle, path.c_str(), recordContext, &progress), UDISK_OK);
}

TEST_F(ConformanceIso, RefusalsAndTheirCodes) {
    conformance::Traces traces;
    const std::string path = image(3 * 65536);
    EXPECT_EQ(cmdWriteISO(UDISK_INVALID_HANDLE, path.c_str(), record, 0), UDISK_E_HANDLE);
    EXPECT_EQ(cmdWriteRestoreISO(UDISK_INVALID_HANDLE, path.c_str(), record, 0), UDISK_E_HANDLE);
    // Unlike the identity queries, the image writers refuse an invalid handle without leaving a
    // trace line.
    EXPECT_TRUE(traces.lines().empty());

    const std::string missing = device.dir + "-absent.iso";
    EXPECT_EQ(cmdWriteISO(device.handle, missing.c_str(), record, 0), UDISK_E_IMAGE_FILE);
    EXPECT_EQ(cmdWriteRestoreISO(device.handle, missing.c_str(), record, 0), UDISK_E_IMAGE_FILE);
    EXPECT_EQ(cmdWriteISO(device.handle, nullptr, record, 0), UDISK_E_IMAGE_FILE);

    // 4 GiB, sparse: refused before anything is read or sent.
    const std::string huge = image(0);
    // The size is 2^32, the first one that 32 bits cannot hold. Growing the file this way writes
    // no data.
    std::filesystem::resize_file(huge, 0x100000000ull);
    EXPECT_EQ(cmdWriteISO(device.handle, huge.c_str(), record, 0), UDISK_E_IMAGE_SIZE);
    EXPECT_EQ(cmdWriteRestoreISO(device.handle, huge.c_str(), record, 0), UDISK_E_IMAGE_SIZE);
    std::filesystem::resize_file(huge, 0);

    // Stopped after the first chunk: the file is closed again, so it can be replaced.
    stopAfter() = 1;
    EXPECT_EQ(cmdWriteISO(device.handle, path.c_str(), record, 0), UDISK_E_CANCELLED);
    EXPECT_EQ(calls().size(), 2u);
    // A chunk is written before it is reported, so the second chunk is already in the area when
    // its report is answered 0.
    EXPECT_EQ(bytesOf(area("cdrom.img")).size(), 2u * 65536);
    // The result is true only if a file was really deleted. On Windows, a handle left open by the
    // writer would normally make this fail.
    EXPECT_TRUE(std::filesystem::remove(path));
}

TEST_F(ConformanceIso, NoCdromPartitionIsRefusedForTheCdromOnly) {
    device.replaceState("{\"format\": 1, \"settings\": {\"pauseScale\": 0}, \"partition\": {\"flags\": 1}}");
    // Starting with all bits set means that a clear 0x02 bit must come from the query.
    unsigned char flags = 0xFF;
    ASSERT_EQ(cmdPartInfo(device.handle, &flags), UDISK_OK);
    EXPECT_EQ(flags & 0x02, 0);
    const std::string path = image(1000);
    EXPECT_EQ(cmdWriteISO(device.handle, path.c_str(), record, 0), UDISK_E_NO_PARTITION);
    EXPECT_TRUE(calls().empty());
    // The restore area does not depend on the partition flag that stops the CD-ROM write, so the
    // same image goes through.
    EXPECT_EQ(cmdWriteRestoreISO(device.handle, path.c_str(), record, 0), UDISK_OK);
    EXPECT_FALSE(std::filesystem::exists(area("cdrom.img")));
}

TEST_F(ConformanceIso, ADeviceFailurePartWayEndsTheWrite) {
    // The third chunk write is refused (requests: partition query, chunk, chunk, chunk).
    device.replaceState(
        "{\"format\": 1, \"settings\": {\"pauseScale\": 0}, \"faults\": [{\"request\": 4, \"status\": 2}]}");
    conformance::Traces traces;
    EXPECT_EQ(cmdWriteISO(device.handle, image(4 * 65536).c_str(), record, 0), UDISK_E_TRANSFER);
    // Request 1 is the partition query, so request 4 is the third chunk; only the two chunks
    // before it were reported.
    EXPECT_EQ(calls().size(), 2u);
    // The refusal appears once and not six times: an image chunk is not retried as a hidden-area
    // transfer is.
    std::vector<std::wstring> expected = conformance::refusalLines(L"IO_out_d");
    expected.push_back(L"cmdISOBurn IO_out_d failed\r\n");
    EXPECT_EQ(traces.lines(), expected);
}

}  // namespace
