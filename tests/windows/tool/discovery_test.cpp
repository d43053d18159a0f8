// SPDX-License-Identifier: Apache-2.0
// udisk list on Windows: drive letters to USB devices, through replaceable calls.
#include <gtest/gtest.h>

#include <map>

#include "os/win32.h"

namespace {

using udisk::cli::os::FoundDevice;
namespace win32 = udisk::cli::os::win32;

// Runs the Windows device discovery against a machine that exists only in memory. A test fills a
// FakeSystem with drive letters, volume facts and USB instance ids, then hands its calls() to
// findDevices or cdromUnitBytes and compares the answers. The fake also logs which volumes were
// asked for, so a test can tell a drive that was never opened from one that was opened and
// dropped. The parser for instance ids needs no system and is tested on plain strings.
constexpr unsigned kRemovable = 2, kFixed = 3, kRemote = 4, kCdRom = 5;
constexpr unsigned kBusSata = 11, kBusUsb = 7;
constexpr uint32_t kDiskType = 7, kCdRomType = 2;  // FILE_DEVICE_DISK, FILE_DEVICE_CD_ROM

struct FakeSystem {
    // Bit 0 stands for A:, bit 1 for B: and so on, the layout GetLogicalDrives uses.
    uint32_t drives = 0;
    std::map<std::string, unsigned> types;                     // "E:\"
    std::map<std::string, win32::VolumeFacts> volumes;         // "\\.\E:"
    // The number alone is not a key: in the tests below a disk and a CD-ROM unit both have number
    // 1 and differ only by type.
    std::map<std::pair<uint32_t, uint32_t>, std::string> usb;  // (type, number) -> instance id
    std::vector<std::string> queried;

    // The lambdas hold a pointer to this object, so it must outlive the returned Calls; entries
    // added later are seen through them. A root that drive() never added gets type 1, which is
    // none of the drive types named above.
    win32::Calls calls() {
        return {[this] { return drives; },
                [this](const std::string& root) { return types.count(root) ? types.at(root) : 1u; },
                [this](const std::string& volume) -> std::optional<win32::VolumeFacts> {
                    // Logged before the lookup, so a volume that cannot be queried appears in the
                    // list too.
                    queried.push_back(volume);
                    if (!volumes.count(volume)) return std::nullopt;
                    return volumes.at(volume);
                },
                [this](uint32_t type, uint32_t number) {
                    auto it = usb.find({type, number});
                    return it == usb.end() ? std::string() : it->second;
                }};
    }
    // Takes a capital letter. 'E' - 'A' is 4, so E: sets bit 4 (0x10) and files its type under
    // "E:\".
    void drive(char letter, unsigned type) {
        drives |= 1u << (letter - 'A');
        types[std::string(1, letter) + ":\\"] = type;
    }
};

// Vendor and product are the same for every volume, so tests tell volumes apart by node, size and
// serial. An empty optional stands for a fact the system did not supply; serial is the one from
// the storage descriptor, not from the USB instance id.
win32::VolumeFacts facts(unsigned bus, std::optional<uint32_t> type, std::optional<uint32_t> number,
                         std::optional<uint64_t> bytes, const char* serial = "") {
    win32::VolumeFacts f;
    f.busType = bus;
    f.vendor = "UDiskApi";
    f.product = "Virtual UDisk";
    f.serialNumber = serial;
    f.bytes = bytes;
    f.deviceType = type;
    f.deviceNumber = number;
    return f;
}

TEST(Win32Discovery, UsbVolumesWithTheirDevicesIdsInDriveLetterOrder) {
    FakeSystem os;
    os.drive('C', kFixed);
    // A fixed drive must be queried, because its type does not tell its bus. This one is then left
    // out for being SATA.
    os.volumes["\\\\.\\C:"] = facts(kBusSata, kDiskType, 0, 256ull << 30);
    os.drive('E', kRemovable);
    // The size is given in bytes and expected back in sectors: 7864320 * 512 = 4026531840 bytes,
    // and divided by 512 again 7864320.
    os.volumes["\\\\.\\E:"] = facts(kBusUsb, kDiskType, 1, 7864320ull * 512, "DESCRIPTOR-SN");
    os.usb[{kDiskType, 1}] = "USB\\VID_1234&PID_5678\\VUD000001";
    // The device's CD-ROM unit: a CD-ROM number, not a disk number.
    os.drive('F', kCdRom);
    // Without a size the device is still listed, but its sectors stay empty.
    os.volumes["\\\\.\\F:"] = facts(kBusUsb, kCdRomType, 1, std::nullopt);
    os.usb[{kCdRomType, 1}] = "USB\\VID_1234&PID_5678\\VUD000001";
    os.usb[{kDiskType, 1}] = "USB\\VID_1234&PID_5678\\VUD000001";
    // A network drive is never opened; a removable drive that cannot be queried is left out.
    os.drive('N', kRemote);
    os.drive('G', kRemovable);
    // A USB disk whose USB device the system cannot name: listed without ids.
    os.drive('H', kFixed);
    os.volumes["\\\\.\\H:"] = facts(kBusUsb, kDiskType, 3, 1000ull * 512, "HDD-SERIAL");

    const std::vector<FoundDevice> found = win32::findDevices(os.calls());
    // N: is missing because a remote drive is not opened, while G: is there although it has no
    // facts. The order is that of the letters, not that of the drive() calls, which added N:
    // before G:.
    EXPECT_EQ(os.queried, (std::vector<std::string>{"\\\\.\\C:", "\\\\.\\E:", "\\\\.\\F:", "\\\\.\\G:", "\\\\.\\H:"}));
    // Of the five volumes queried, C: falls out by its bus and G: for lack of facts, which leaves
    // E:, F: and H:. The assertion guards the indexes below.
    ASSERT_EQ(found.size(), 3u);

    EXPECT_EQ(found[0].node, "\\\\.\\E:");
    EXPECT_EQ(found[0].blockNode, "E:");
    EXPECT_EQ(found[0].vendorId, 0x1234);
    EXPECT_EQ(found[0].productId, 0x5678);
    EXPECT_EQ(found[0].serialNumber, "VUD000001") << "the USB serial number wins over the descriptor's";
    EXPECT_EQ(found[0].vendor, "UDiskApi");
    EXPECT_EQ(found[0].product, "Virtual UDisk");
    EXPECT_EQ(found[0].sectors, 7864320u);

    EXPECT_EQ(found[1].node, "\\\\.\\F:");
    // Found through the key (kCdRomType, 1), so the ids are there although F: is not a disk.
    EXPECT_EQ(found[1].vendorId, 0x1234);
    EXPECT_FALSE(found[1].sectors.has_value());

    EXPECT_EQ(found[2].node, "\\\\.\\H:");
    EXPECT_FALSE(found[2].vendorId.has_value());
    // With no USB instance id to take a serial number from, the descriptor's serial is used.
    EXPECT_EQ(found[2].serialNumber, "HDD-SERIAL");
    EXPECT_EQ(found[2].sectors, 1000u);
}

TEST(Win32Discovery, NoDrivesNoDevices) {
    FakeSystem os;
    EXPECT_TRUE(win32::findDevices(os.calls()).empty());
    EXPECT_TRUE(os.queried.empty());
}

TEST(Win32Discovery, UsbInstanceIds) {
    struct Case {
        const char* id;
        bool parses;
        uint16_t vid, pid;
        const char* serial;
    };
    // The accepted ids show that hex digits may be lower case and that the serial part may be
    // absent. The refused ones each break one thing: another prefix, a G among the hex digits, a
    // wrong separator, an id cut short, and no text at all.
    const Case cases[] = {
        {"USB\\VID_1234&PID_5678\\VUD000001", true, 0x1234, 0x5678, "VUD000001"},
        {"USB\\VID_0781&PID_55ab\\4C530001", true, 0x0781, 0x55AB, "4C530001"},
        // Made up by the system for a device without a serial number.
        {"USB\\VID_0781&PID_5567\\6&2B8C1E3&0&1", true, 0x0781, 0x5567, ""},
        {"USB\\VID_0781&PID_5567", true, 0x0781, 0x5567, ""},
        {"USBSTOR\\DISK&VEN_UDISKAPI&PROD_VIRTUAL\\VUD000001&0", false, 0, 0, ""},
        {"USB\\VID_12G4&PID_5678\\X", false, 0, 0, ""},
        {"USB\\VID_1234-PID_5678\\X", false, 0, 0, ""},
        {"USB\\VID_123", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::optional<win32::UsbIds> ids = win32::parseUsbInstanceId(c.id);
        ASSERT_EQ(ids.has_value(), c.parses);
        // Refused ids end here, so the numbers and serial in their rows are only placeholders.
        if (!ids) continue;
        EXPECT_EQ(ids->vendorId, c.vid);
        EXPECT_EQ(ids->productId, c.pid);
        EXPECT_EQ(ids->serialNumber, c.serial);
    }
}

// The CD-ROM partition's size: the CD-ROM drive of the same USB device as the
// volume, not another device's CD-ROM drive; none to be found is said so.
TEST(Win32Discovery, TheCdromUnitOfAVolumesDeviceTellsItsSize) {
    FakeSystem os;
    os.drive('D', kCdRom);  // the machine's own drive
    // The two CD-ROM sizes differ, 700 MiB here and 1 GiB for F:, so picking the wrong drive would
    // show in the result.
    os.volumes["\\\\.\\D:"] = facts(kBusSata, kCdRomType, 0, 700ull << 20);
    os.usb[{kCdRomType, 0}] = "";
    os.drive('E', kRemovable);
    os.volumes["\\\\.\\E:"] = facts(kBusUsb, kDiskType, 1, 7864320ull * 512);
    os.usb[{kDiskType, 1}] = "USB\\VID_1234&PID_5678\\VUD000001";
    os.drive('F', kCdRom);
    os.volumes["\\\\.\\F:"] = facts(kBusUsb, kCdRomType, 1, 1ull << 30);
    // The same instance id as the disk E: is what marks F: as a unit of the same device.
    os.usb[{kCdRomType, 1}] = "USB\\VID_1234&PID_5678\\VUD000001";
    os.drive('H', kFixed);
    os.volumes["\\\\.\\H:"] = facts(kBusUsb, kDiskType, 3, 1000ull * 512);
    std::string why;
    // E: is disk 1, whose instance id is also that of CD-ROM 1. That is F:, so the answer is F:'s
    // 1 GiB.
    EXPECT_EQ(win32::cdromUnitBytes(os.calls(), "\\\\.\\E:", why), std::optional<uint64_t>(1ull << 30));
    EXPECT_EQ(win32::cdromUnitBytes(os.calls(), "\\\\.\\H:", why), std::nullopt);
    EXPECT_EQ(why, "the system names no USB device for \\\\.\\H:");
    // H: now has a USB device, but no CD-ROM entry carries its id. The result is still empty while
    // the reason changes, so the two failures can be told apart.
    os.usb[{kDiskType, 3}] = "USB\\VID_0781&PID_5567\\X";
    EXPECT_EQ(win32::cdromUnitBytes(os.calls(), "\\\\.\\H:", why), std::nullopt);
    EXPECT_EQ(why, "the system shows no CD-ROM unit of the USB device behind \\\\.\\H:");
}

}  // namespace
