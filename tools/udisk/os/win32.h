// SPDX-License-Identifier: Apache-2.0
// Device discovery on Windows, behind replaceable calls: drive letters
// (GetLogicalDrives, GetDriveTypeA), each volume's storage descriptor
// (IOCTL_STORAGE_QUERY_PROPERTY) and size, and the USB device that holds its
// disk (SetupAPI and the configuration manager). Tests substitute the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/os.h"

namespace udisk::cli::os::win32 {

// What a volume's handle tells of its device.
struct VolumeFacts {
    unsigned busType = 0;  // STORAGE_BUS_TYPE; 7 is USB
    std::string vendor, product, serialNumber;
    std::optional<uint64_t> bytes;
    // The disk (or CD-ROM) the volume lies on: device type and number.
    std::optional<uint32_t> deviceType, deviceNumber;
};

struct Calls {
    std::function<uint32_t()> logicalDrives;                                           // bit 0 is A:
    std::function<unsigned(const std::string& root)> driveType;                        // root "E:\"
    std::function<std::optional<VolumeFacts>(const std::string& volume)> queryVolume;  // "\\.\E:"
    // Instance id of the USB device that holds disk `number` of `type`, e.g.
    // "USB\VID_1234&PID_5678\VUD000001"; empty when there is none.
    std::function<std::string(uint32_t type, uint32_t number)> usbInstanceId;
};

// The calls into the system.
Calls systemCalls();

// Every volume with a drive letter on a USB device, in drive-letter order.
std::vector<FoundDevice> findDevices(const Calls& calls);

// The size of the CD-ROM drive of the USB device that holds `volume`: the
// drive letter of type CD-ROM whose device has the same USB instance id.
std::optional<uint64_t> cdromUnitBytes(const Calls& calls, const std::string& volume, std::string& why);

struct UsbIds {
    uint16_t vendorId = 0, productId = 0;
    std::string serialNumber;  // empty when the system made the id up (no serial number)
};
// Reads "USB\VID_vvvv&PID_pppp\serial".
std::optional<UsbIds> parseUsbInstanceId(const std::string& id);

}  // namespace udisk::cli::os::win32
