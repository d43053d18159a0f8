// SPDX-License-Identifier: Apache-2.0
// The partition table of a master boot record, as the system writes it from
// a layout: pure functions shared by the Linux and the virtual volume.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace udisk::platform::mbr {

constexpr size_t kRecordSize = 512;
constexpr size_t kSignatureOffset = 440;
constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;
constexpr size_t kEntries = 4;

struct Entry {
    uint8_t boot = 0;
    uint8_t type = 0;      // 0: an empty slot
    uint32_t start = 0;    // first sector
    uint32_t sectors = 0;  // length in sectors
};

// Writes bytes 440-511 of `record`: the layout's disk signature, two zero
// bytes, its partition in the first entry (sectors of the geometry's size,
// CHS addresses from its heads and sectors per track), three empty entries,
// 0x55 0xAA. False, with `record` unchanged, when the layout does not fit an
// MBR entry (not whole sectors, or beyond 2^32 sectors).
bool encode(const PartitionLayout& layout, const DiskGeometry& geometry, uint8_t (&record)[kRecordSize]);

// The four entries of a boot record (all empty without the 0x55 0xAA mark).
std::array<Entry, kEntries> decode(const uint8_t (&record)[kRecordSize]);

}  // namespace udisk::platform::mbr
