// SPDX-License-Identifier: Apache-2.0
// The disk requests of the volume flows on Windows: the layout request
// (DRIVE_LAYOUT_INFORMATION_EX in a 768-byte buffer) and the geometry
// answers. Pure functions: no system call happens here, so the layout can be
// checked field by field.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace udisk::platform::win32 {

constexpr DWORD kLayoutRequestSize = 768;
constexpr DWORD kLayoutPartitionCount = 4;

// The buffer of IOCTL_DISK_SET_DRIVE_LAYOUT_EX: MBR style, four entries, the
// layout's partition in the first, the other three all zero.
struct alignas(8) LayoutRequest {
    uint8_t bytes[kLayoutRequestSize];
};
void encodeLayout(const PartitionLayout& layout, LayoutRequest& request);

// DISK_GEOMETRY (IOCTL_DISK_GET_DRIVE_GEOMETRY) to the seam's geometry.
DiskGeometry decodeGeometry(const DISK_GEOMETRY& geometry);

constexpr DWORD kLockVolume = FSCTL_LOCK_VOLUME;
constexpr DWORD kDismountVolume = FSCTL_DISMOUNT_VOLUME;
constexpr DWORD kUnlockVolume = FSCTL_UNLOCK_VOLUME;
constexpr DWORD kGetGeometry = IOCTL_DISK_GET_DRIVE_GEOMETRY;
constexpr DWORD kGetGeometryEx = IOCTL_DISK_GET_DRIVE_GEOMETRY_EX;
constexpr DWORD kSetLayout = IOCTL_DISK_SET_DRIVE_LAYOUT_EX;
constexpr DWORD kUpdateProperties = IOCTL_DISK_UPDATE_PROPERTIES;
static_assert(kLockVolume == 0x90018 && kDismountVolume == 0x90020 && kUnlockVolume == 0x9001C);
static_assert(kGetGeometry == 0x70000 && kGetGeometryEx == 0x700A0 && kSetLayout == 0x7C054 &&
              kUpdateProperties == 0x70140);

#if !defined(_WIN64)
// The 32-bit layout of the structures the disk driver reads and writes.
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionStyle) == 0);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionCount) == 4);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Mbr) == 8);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_MBR, Signature) == 0);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionStyle) == 0);
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionLength) == 16);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24);
static_assert(offsetof(PARTITION_INFORMATION_EX, RewritePartition) == 28);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);
static_assert(offsetof(PARTITION_INFORMATION_MBR, PartitionType) == 0);
static_assert(offsetof(PARTITION_INFORMATION_MBR, BootIndicator) == 1);
static_assert(offsetof(PARTITION_INFORMATION_MBR, RecognizedPartition) == 2);
static_assert(offsetof(PARTITION_INFORMATION_MBR, HiddenSectors) == 4);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                  kLayoutPartitionCount * sizeof(PARTITION_INFORMATION_EX) <=
              kLayoutRequestSize);
static_assert(sizeof(DISK_GEOMETRY) == 24);
static_assert(offsetof(DISK_GEOMETRY, Cylinders) == 0 && offsetof(DISK_GEOMETRY, MediaType) == 8);
static_assert(offsetof(DISK_GEOMETRY, TracksPerCylinder) == 12 && offsetof(DISK_GEOMETRY, SectorsPerTrack) == 16);
static_assert(offsetof(DISK_GEOMETRY, BytesPerSector) == 20);
static_assert(offsetof(DISK_GEOMETRY_EX, DiskSize) == 24);
#endif

}  // namespace udisk::platform::win32
