// SPDX-License-Identifier: Apache-2.0
// Volume preparation: the layout writer, the format runner and the two flows
// that create the encrypted partition and format the ordinary one.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "udiskapi.h"

namespace udisk::partition {

// File-system codes of the volume flows and the names the format service gets.
constexpr int kFileSystemFat = 0;
constexpr int kFileSystemFat32 = 1;
constexpr int kFileSystemNtfs = 2;
// "fat", "fat32" or "ntfs"; null for any other code.
const char* fileSystemName(int fileSystem);

// The layout the flows give a volume: one partition of this type from this sector.
constexpr uint8_t kPartitionType = 0x07;
constexpr uint32_t kPartitionStartSector = 128;
constexpr uint32_t kBootRecordSize = 512;
constexpr uint32_t kBootCodeSize = 440;
constexpr int kSignatureOffset = 440;
// How often the boot-record write is tried again while the system reports a wrong disk.
constexpr int kWrongDiskRetries = 10;

// The boot code at the start of every boot record the flows write.
extern const uint8_t kBootCode[kBootCodeSize];

// Boot code, the disk signature (little-endian) at byte 440, zeros, 0x55 0xAA.
void buildBootRecord(uint32_t signature, uint8_t (&record)[kBootRecordSize]);

// The layout for a disk: one partition from sector 128 that ends within the
// disk (the smaller of the geometry's size and the disk's length less the
// start). False when the disk has no room after the start or the geometry is empty.
bool buildLayout(const platform::DiskGeometry& geometry, uint64_t diskLength, uint32_t signature,
                 platform::PartitionLayout& layout);

// The pauses of a flow, scaled as the device it last opened wants them.
class Pace {
public:
    void follow(DeviceHandle handle);
    void sleep(uint32_t milliseconds) const;

private:
    std::shared_ptr<platform::Link> link_;
};

// Gives the open volume a fresh boot record and a one-partition layout.
// 0; -10 cannot lock or dismount; -2 boot record not written; -5 disk not
// re-read; -4 no geometry, or the layout refused.
int writeLayout(DeviceHandle volume, const Pace& pace);

// Formats the volume at `volumePath` through the format service. 0 when the
// service reported success; -1 for a null path or label, an unknown file
// system or no format service; -2 when it did not report success.
int runFormat(int fileSystem, const char* volumePath, const char* label, const Pace& pace);

int createEncryptedPartition(const char* path, int fileSystem, const char* label);
int formatOrdinaryPartition(int driveLetter, int fileSystem, const char* label);

}  // namespace udisk::partition
