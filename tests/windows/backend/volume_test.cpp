// SPDX-License-Identifier: Apache-2.0
// The volume flows on Windows: the disk and volume requests as they reach a
// replaceable DeviceIoControl and WriteFile, the layout request's bytes, and
// the format through a replaceable FormatEx.
#include <gmock/gmock.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <map>
#include <vector>

#include "partition/volume.h"
#include "platform/win32/format_win32.h"
#include "platform/win32/layout_request.h"
#include "platform/win32/request_block.h"
#include "platform/win32/win32_link.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Reads the 64-bit partition length out of a recorded layout request, whose bytes are kept as
// sent.
uint64_t le64(const uint8_t* p) { return protocol::readLe<uint64_t>(p); }

// A disk behind DeviceIoControl and WriteFile: it answers the geometry,
// records every request, refuses the ones asked, and sends pass-through
// requests to a virtual device's firmware.
struct FakeDisk {
    struct Call {
        DWORD code;
        DWORD inLength, outLength;
        // A copy of the input, since the sender's buffer need not outlive the call and the tests
        // look at it much later.
        std::vector<uint8_t> in;
    };
    std::vector<Call> calls;
    std::vector<std::vector<uint8_t>> writes;
    // Consulted after the request has been recorded, so a refused request still appears in calls.
    std::map<DWORD, DWORD> refuse;   // control code -> system error
    std::vector<DWORD> writeErrors;  // errors of the next writes, in order
    DISK_GEOMETRY geometry{};
    uint64_t diskSize = 0;
    // Borrowed, not owned: it must outlive the requests sent here. While it is null, pass-through
    // requests fail.
    platform::VirtualLink* firmware = nullptr;

    FakeDisk() {
        // These values cover 8 * 255 * 63 * 512 = 65802240 bytes, a little less than the disk's
        // 67108864. The gap lets a test tell a length taken from the geometry from one cut at the
        // end of the disk.
        geometry.Cylinders.QuadPart = 8;
        geometry.MediaType = RemovableMedia;
        geometry.TracksPerCylinder = 255;
        geometry.SectorsPerTrack = 63;
        geometry.BytesPerSector = 512;
        diskSize = 64ull << 20;
    }

    // Leaves out the pass-through requests, so the expected lists name disk requests only. Indexes
    // into calls still count both kinds.
    std::vector<DWORD> codes() const {
        std::vector<DWORD> out;
        for (const Call& c : calls) {
            if (c.code != platform::win32::kBufferedControlCode && c.code != platform::win32::kDirectControlCode) {
                out.push_back(c.code);
            }
        }
        return out;
    }

    // Turns a block back into a request, runs it on the virtual firmware and writes the answer
    // into the same block. Only the status and the data come back; the sense area is left as it
    // was sent.
    BOOL passThrough(DWORD code, void* in) {
        platform::ScsiRequest request;
        if (code == platform::win32::kBufferedControlCode) {
            auto* block = static_cast<platform::win32::BufferedBlock*>(in);
            std::memcpy(request.cdb, block->header.Cdb, 16);
            request.direction = block->header.DataIn ? protocol::Direction::ToHost : protocol::Direction::ToDevice;
            // The firmware works directly in the block's data area, so a buffered answer needs no
            // further copy.
            request.data = block->data;
            request.length = block->header.DataTransferLength;
            if (!firmware->execute(request)) return FALSE;
            block->header.ScsiStatus = request.scsiStatus;
        } else {
            auto* block = static_cast<platform::win32::DirectBlock*>(in);
            std::memcpy(request.cdb, block->header.Cdb, 16);
            request.direction = block->header.DataIn ? protocol::Direction::ToHost : protocol::Direction::ToDevice;
            // A direct block carries the address of the sender's data, and the firmware reads or
            // fills that memory itself.
            request.data = static_cast<uint8_t*>(block->header.DataBuffer);
            request.length = block->header.DataTransferLength;
            if (!firmware->execute(request)) return FALSE;
            block->header.ScsiStatus = request.scsiStatus;
        }
        return TRUE;
    }

    platform::win32::IoControlFn ioControl() {
        // The function keeps a pointer to this object, so the fake disk must neither move nor go
        // away while a link still holds it.
        return
            [this](HANDLE, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) -> BOOL {
                const uint8_t* bytes = static_cast<const uint8_t*>(in);
                // Recorded before anything is decided, so the order in calls is the order of the
                // attempts. A null input is kept as an empty vector.
                calls.push_back({code, inLength, outLength,
                                 bytes ? std::vector<uint8_t>(bytes, bytes + inLength) : std::vector<uint8_t>{}});
                if (auto it = refuse.find(code); it != refuse.end()) {
                    ::SetLastError(it->second);
                    return FALSE;
                }
                *returned = 0;
                if (code == platform::win32::kBufferedControlCode || code == platform::win32::kDirectControlCode) {
                    return firmware ? passThrough(code, in) : FALSE;
                }
                // The geometry is written only if it fits. With a missing or smaller buffer the
                // request still succeeds but reports zero bytes returned.
                if (code == platform::win32::kGetGeometry && out && outLength >= sizeof geometry) {
                    std::memcpy(out, &geometry, sizeof geometry);
                    *returned = sizeof geometry;
                }
                if (code == platform::win32::kGetGeometryEx && out && outLength >= sizeof(DISK_GEOMETRY_EX)) {
                    auto* ex = static_cast<DISK_GEOMETRY_EX*>(out);
                    ex->Geometry = geometry;
                    ex->DiskSize.QuadPart = static_cast<LONGLONG>(diskSize);
                    *returned = sizeof(DISK_GEOMETRY_EX);
                }
                // Requests without an answer of their own simply succeed, so a flow runs to its
                // end unless a test refuses one.
                return TRUE;
            };
    }

    platform::win32::WriteFileFn writeFile() {
        return [this](HANDLE, const void* data, DWORD length, DWORD* written) -> BOOL {
            const uint8_t* bytes = static_cast<const uint8_t*>(data);
            // Failed attempts are recorded too; the number of writes is therefore the number of
            // tries.
            writes.emplace_back(bytes, bytes + length);
            if (!writeErrors.empty()) {
                const DWORD error = writeErrors.front();
                // Each error is used once, and when the list is empty the writes succeed again.
                writeErrors.erase(writeErrors.begin());
                ::SetLastError(error);
                return FALSE;
            }
            *written = length;
            return TRUE;
        };
    }
};

class Win32VolumeTest : public CoreTest {
protected:
    void SetUp() override {
        // No real handle is needed, because every request goes to the two replaced functions.
        // TearDown closes the link while the fake disk is still alive.
        handle = transport::registerLink(
            std::make_unique<platform::win32::Win32Link>(INVALID_HANDLE_VALUE, disk.ioControl(), disk.writeFile()));
    }
    void TearDown() override { transport::closeDevice(handle); }
    FakeDisk disk;
    DeviceHandle handle = UDISK_INVALID_HANDLE;
};

TEST_F(Win32VolumeTest, LayoutWriterSendsItsRequestsInOrder) {
    // The clock's value becomes the disk signature, so the same number must turn up in the boot
    // record and in the layout request.
    os.now = 0x600DF00D;
    ASSERT_EQ(partition::writeLayout(handle, partition::Pace{}), 0);
    EXPECT_THAT(disk.codes(),
                ElementsAre(0x90018u, 0x90020u, 0x70140u, 0x70000u, 0x700A0u, 0x7C054u, 0x70140u, 0x9001Cu));
    for (const FakeDisk::Call& c : disk.calls) {
        SCOPED_TRACE(c.code);
        if (c.code == 0x7C054u) {
            EXPECT_EQ(c.inLength, 768u);
            EXPECT_EQ(c.outLength, 0u);
        } else if (c.code == 0x70000u) {
            EXPECT_EQ(c.inLength, 0u);
            EXPECT_EQ(c.outLength, 24u);
        } else if (c.code != 0x700A0u) {
            EXPECT_EQ(c.inLength, 0u);
            EXPECT_EQ(c.outLength, 0u);
        }
    }
    ASSERT_EQ(disk.writes.size(), 1u);
    ASSERT_EQ(disk.writes[0].size(), 512u);
    // The signature lies at offset 440 of the boot record, low byte first.
    EXPECT_EQ(protocol::readLe<uint32_t>(&disk.writes[0][440]), 0x600DF00Du);
    EXPECT_EQ(os.out, "IOCTL_DISK_GET_DRIVE_GEOMETRY ");
    // The waits are recorded by the test's services. The first two come before the boot record is
    // written and the third after it, as the retry test below shows by its counts.
    EXPECT_THAT(os.sleeps, ElementsAre(500, 1000, 3000));

    // The layout request, byte by byte at the structure's 32-bit offsets;
    // everything else, entries 1 to 3 included, is zero.
    std::vector<uint8_t> expected(768, 0);
    // Writes a value low byte first over the given width: put(84, 63, 4) gives 3F 00 00 00.
    auto put = [&](size_t at, uint64_t value, int width) {
        for (int i = 0; i < width; ++i) expected[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0, 0, 4);                       // PartitionStyle: MBR
    put(4, 4, 4);                       // PartitionCount
    put(8, 0x600DF00D, 4);              // Mbr.Signature, as in the boot record
    put(48, 0, 4);                      // entry 0: PartitionStyle
    // The partition starts at sector 128, which is byte 65536.
    put(56, 128 * 512, 8);              // StartingOffset
    // The full size by geometry, 65802240 bytes. Starting at 65536 it ends at 65867776, still
    // within the disk's 67108864, so nothing is cut off.
    put(64, 8ull * 255 * 63 * 512, 8);  // PartitionLength
    put(72, 1, 4);                      // PartitionNumber
    put(76, 1, 1);                      // RewritePartition
    put(80, 0x07, 1);                   // Mbr.PartitionType
    put(81, 0, 1);                      // Mbr.BootIndicator
    put(82, 1, 1);                      // Mbr.RecognizedPartition
    put(84, 63, 4);                     // Mbr.HiddenSectors: the sectors per track
    // The sixth request is the layout request; the index holds as long as nothing is sent before
    // it that the list above does not name.
    EXPECT_THAT(disk.calls[5].in, ElementsAreArray(expected));
}

TEST_F(Win32VolumeTest, PartitionEndsWithinTheDiskWhenTheGeometryCoversIt) {
    // 64 * 64 * 32 * 512 is exactly the disk's 64 MiB. A partition of that size starting at 65536
    // would run past the end, so the length must be reduced by the start, to 67043328.
    disk.geometry.Cylinders.QuadPart = 64;
    disk.geometry.TracksPerCylinder = 64;
    disk.geometry.SectorsPerTrack = 32;
    ASSERT_EQ(partition::writeLayout(handle, partition::Pace{}), 0);
    const std::vector<uint8_t>& layout = disk.calls[5].in;
    EXPECT_EQ(le64(&layout[64]), (64ull << 20) - 128 * 512);
}

TEST_F(Win32VolumeTest, RefusalsGiveTheLayoutWritersCodes) {
    // Each case refuses one control code and names the result and the requests still sent.
    // Refusing either of the first two ends the flow at once with -10. From the third on, 0x9001C
    // is still sent after a refusal, and a refusal of 0x9001C itself does not change the result.
    // The code 0x70140 occurs twice in a full run, but its refusal already ends the flow at the
    // first.
    struct Case {
        DWORD code;
        int result;
        std::vector<DWORD> sent;
    } cases[] = {
        {0x90018, -10, {0x90018}},
        {0x90020, -10, {0x90018, 0x90020}},
        {0x70140, -5, {0x90018, 0x90020, 0x70140, 0x9001C}},
        {0x70000, -4, {0x90018, 0x90020, 0x70140, 0x70000, 0x9001C}},
        {0x700A0, -4, {0x90018, 0x90020, 0x70140, 0x70000, 0x700A0, 0x9001C}},
        {0x7C054, -4, {0x90018, 0x90020, 0x70140, 0x70000, 0x700A0, 0x7C054, 0x9001C}},
        {0x9001C, 0, {0x90018, 0x90020, 0x70140, 0x70000, 0x700A0, 0x7C054, 0x70140, 0x9001C}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        disk.calls.clear();
        // Replaces the whole map, so the code refused by the previous case is answered again.
        disk.refuse = {{c.code, ERROR_ACCESS_DENIED}};
        EXPECT_EQ(partition::writeLayout(handle, partition::Pace{}), c.result);
        EXPECT_EQ(disk.codes(), c.sent);
    }
}

TEST_F(Win32VolumeTest, BootRecordWriteRetriesOnTheWrongDiskOnly) {
    // Ten wrong-disk errors are survived by the eleventh try, while an eleventh error gives -2, so
    // there are at most eleven tries. Another error, here write protection, ends the retries at
    // once.
    struct Case {
        std::vector<DWORD> errors;
        int result;
    } cases[] = {
        {std::vector<DWORD>(10, ERROR_WRONG_DISK), 0},
        {std::vector<DWORD>(11, ERROR_WRONG_DISK), -2},
        {{ERROR_WRONG_DISK, ERROR_WRITE_PROTECT}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors.size());
        disk.calls.clear();
        disk.writes.clear();
        os.sleeps.clear();
        disk.writeErrors = c.errors;
        EXPECT_EQ(partition::writeLayout(handle, partition::Pace{}), c.result);
        // A success needs one write more than there are errors; in a failure the last error
        // belongs to the last try.
        const size_t tries = c.result == 0 ? c.errors.size() + 1 : c.errors.size();
        EXPECT_EQ(disk.writes.size(), tries);
        // Two waits before the first write, one between two tries and one more after a success: 2
        // + 10 + 1 = 13 for the first case, 12 for the second and 3 for the third.
        EXPECT_EQ(os.sleeps.size(), 2 + (tries - 1) + (c.result == 0 ? 1 : 0));
        if (c.result != 0) {
            // A failed boot record stops the flow before the geometry is asked for, but 0x9001C
            // still goes out.
            EXPECT_THAT(disk.codes(), ElementsAre(0x90018u, 0x90020u, 0x9001Cu));
        }
    }
}

// FormatEx as the tests see it.
struct FakeFormat {
    // All state is static because formatEx is passed as a plain function pointer and has no object
    // to refer to. It therefore survives from one test to the next until reset() is called.
    static inline std::vector<std::wstring> drives, names, labels;
    static inline std::vector<DWORD> media, clusters;
    static inline std::vector<BOOL> quick;
    static inline BOOLEAN success = TRUE;
    static inline int loads = 0, frees = 0;
    static inline UINT driveType = DRIVE_REMOVABLE;
    static inline std::vector<std::string> typeAsked;
    static inline bool noLibrary = false, noEntry = false;

    static VOID __stdcall formatEx(PWCHAR drive, DWORD mediaType, PWCHAR name, PWCHAR label, BOOL quickFormat,
                                   DWORD clusterSize, platform::win32::FormatCallback callback) {
        drives.emplace_back(drive);
        names.emplace_back(name);
        labels.emplace_back(label);
        media.push_back(mediaType);
        quick.push_back(quickFormat);
        clusters.push_back(clusterSize);
        DWORD percent = 50;
        // The callback gets a code and a pointer to that code's data: first a percentage, then the
        // outcome. FormatEx returns nothing, so the outcome reaches the caller by the second call
        // alone.
        callback(0, 0, &percent);   // progress
        callback(11, 0, &success);  // done
    }
    static void reset() {
        drives.clear(), names.clear(), labels.clear(), media.clear(), clusters.clear(), quick.clear();
        typeAsked.clear();
        success = TRUE;
        loads = frees = 0;
        driveType = DRIVE_REMOVABLE;
        noLibrary = noEntry = false;
    }
    static platform::win32::FormatSystem system() {
        platform::win32::FormatSystem s;
        s.load = []() -> HMODULE {
            ++loads;
            // Any value but null will do as the library's handle, since the functions that receive
            // it are replaced as well.
            return noLibrary ? nullptr : reinterpret_cast<HMODULE>(0x1000);
        };
        s.find = [](HMODULE) { return noEntry ? nullptr : &FakeFormat::formatEx; };
        s.free = [](HMODULE) { ++frees; };
        s.driveType = [](const char* drive) {
            typeAsked.push_back(drive);
            return driveType;
        };
        return s;
    }
};

class Win32FormatTest : public CoreTest {
protected:
    void SetUp() override {
        FakeFormat::reset();
        // Setting a format system hands back the one it replaces, which TearDown puts in place
        // again for later tests.
        previous = platform::win32::setFormatSystem(FakeFormat::system());
    }
    void TearDown() override { platform::win32::setFormatSystem(previous); }
    platform::win32::FormatSystem previous;
};

TEST_F(Win32FormatTest, FormatExGetsTheDriveMediaNameAndLabel) {
    // A fixed drive gets media type 12 and the other two kinds get 11, even a drive without a root
    // directory. The file-system numbers 0, 1 and 2 become the names fat, fat32 and ntfs.
    struct Case {
        UINT driveType;
        DWORD media;
        int fileSystem;
        const wchar_t* name;
    } cases[] = {{DRIVE_FIXED, 12, 2, L"ntfs"}, {DRIVE_REMOVABLE, 11, 1, L"fat32"}, {DRIVE_NO_ROOT_DIR, 11, 0, L"fat"}};
    for (const Case& c : cases) {
        FakeFormat::reset();
        // Must come after reset(), which sets the drive type back to removable.
        FakeFormat::driveType = c.driveType;
        os.sleeps.clear();
        EXPECT_EQ(partition::runFormat(c.fileSystem, "\\\\.\\E:", "Daten", partition::Pace{}), 0);
        // The device prefix is gone: both the drive-type query and FormatEx get the bare "E:".
        EXPECT_THAT(FakeFormat::typeAsked, ElementsAre("E:"));
        EXPECT_THAT(FakeFormat::drives, ElementsAre(L"E:"));
        EXPECT_THAT(FakeFormat::media, ElementsAre(c.media));
        EXPECT_THAT(FakeFormat::names, ElementsAre(c.name));
        EXPECT_THAT(FakeFormat::labels, ElementsAre(L"Daten"));
        EXPECT_THAT(FakeFormat::quick, ElementsAre(TRUE));
        EXPECT_THAT(FakeFormat::clusters, ElementsAre(0u));
        EXPECT_EQ(FakeFormat::loads, 1);
        EXPECT_EQ(FakeFormat::frees, 1);
        EXPECT_THAT(os.sleeps, ElementsAre(1000, 1000, 1000));  // before, then in each report
    }
}

TEST_F(Win32FormatTest, TheServiceDecidesTheResult) {
    // A failure reported by FormatEx gives -2, while a format that never starts gives -1. The
    // counts check the library's lifetime: a library that was loaded is freed even without its
    // entry point, one that failed to load is not, and for a virtual device none is loaded.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* volume;
        int result;
        int loads, frees, formats;
    } cases[] = {
        {"reported failure", [] { FakeFormat::success = FALSE; }, "\\\\.\\F:", -2, 1, 1, 1},
        {"no fmifs.dll", [] { FakeFormat::noLibrary = true; }, "\\\\.\\F:", -1, 1, 0, 0},
        {"no FormatEx", [] { FakeFormat::noEntry = true; }, "\\\\.\\F:", -1, 1, 1, 0},
        {"a virtual device", [] {}, "virtual:C:\\devices\\one", -1, 0, 0, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFormat::reset();
        // Arranged after reset(), which would otherwise clear the failure just set up.
        c.arrange();
        EXPECT_EQ(partition::runFormat(1, c.volume, "L", partition::Pace{}), c.result);
        EXPECT_EQ(FakeFormat::loads, c.loads);
        EXPECT_EQ(FakeFormat::frees, c.frees);
        EXPECT_EQ(FakeFormat::drives.size(), static_cast<size_t>(c.formats));
    }
}

// The whole flow on Windows: the volume path \\.\E: opened through the Win32
// link, vendor commands answered by the virtual firmware behind
// DeviceIoControl, the disk requests by the fake disk, FormatEx on "E:".
TEST_F(Win32FormatTest, CreateEncryptedPartitionOnAVolumePath) {
    TempDir state;
    std::unique_ptr<platform::Link> firmware = platform::openVirtual(state.path());
    ASSERT_TRUE(firmware);
    // Kept for the comparison at the end; a state without a table counts as an empty string.
    const std::string original =
        dynamic_cast<platform::VirtualLink&>(*firmware).device().state()["partition"].value("table", "");
    FakeDisk disk;
    // The firmware belongs to the pointer above and not to a link, so its state lasts while the
    // flow opens and closes its links.
    disk.firmware = dynamic_cast<platform::VirtualLink*>(firmware.get());
    std::vector<std::string> opened;
    os.opener = [&](const char* path) -> std::unique_ptr<platform::Link> {
        opened.push_back(path);
        // Each opening makes a new link, but all of them lead to the same fake disk and firmware,
        // so the records cover the whole flow.
        return std::make_unique<platform::win32::Win32Link>(INVALID_HANDLE_VALUE, disk.ioControl(), disk.writeFile());
    };
    ASSERT_EQ(partition::createEncryptedPartition("\\\\.\\E:", partition::kFileSystemNtfs, "SECURE"), 0);
    // The flow opens the volume five times, each time by the unchanged path.
    EXPECT_EQ(opened, std::vector<std::string>(5, "\\\\.\\E:"));
    // The volume is formatted twice, first as fat and then with the file system asked for.
    EXPECT_THAT(FakeFormat::drives, ElementsAre(L"E:", L"E:"));
    EXPECT_THAT(FakeFormat::names, ElementsAre(L"fat", L"ntfs"));
    EXPECT_EQ(disk.writes.size(), 2u);
    const std::vector<DWORD> codes = disk.codes();
    // Two layout requests match the two boot records: the disk is laid out twice in the flow, as
    // it is formatted twice.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x7C054u), 2);
    // The layout went to the fake disk through the Windows requests, so the partition table in the
    // virtual device's own state must be as it was before.
    EXPECT_EQ(dynamic_cast<platform::VirtualLink&>(*firmware).device().state()["partition"].value("table", ""),
              original);
}

}  // namespace
}  // namespace udisk::test
