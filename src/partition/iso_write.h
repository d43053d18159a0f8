// CD-ROM image writing: an image file sent in 64 KiB chunks to the device's
// CD-ROM partition or its restore image area, with progress and cancel.
#pragma once

#include <cstdint>

#include "udiskapi.h"

namespace udisk::partition {

// Sub-commands of the chunk write, one per target area.
constexpr uint8_t kCdromChunk = 0x04;
constexpr uint8_t kRestoreChunk = 0x4A;

// Every chunk carries 64 KiB: 128 sectors of 512 bytes.
constexpr uint32_t kChunkBytes = 65536;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kChunkSectors = kChunkBytes / kSectorBytes;

// Images must be smaller than 4 GiB: sizes and positions are 32-bit.
constexpr uint64_t kImageLimit = 0x100000000ull;

// cmdWriteISO: checks the CD-ROM partition, then writes the image there.
int writeIso(DeviceHandle handle, const char* path, ProgressCallback progress, int user);
// cmdWriteRestoreISO: writes the image into the restore image area.
int writeRestoreIso(DeviceHandle handle, const char* path, ProgressCallback progress, int user);

// Sends one 64 KiB chunk with sub-command `sub` at device sector `sector`:
// -2 for the invalid handle, -3 for a null buffer, -4 when the transfer fails.
int isoBurn(DeviceHandle handle, uint8_t sub, uint32_t sector, const uint8_t* chunk);

}  // namespace udisk::partition
