// CD-ROM image writing: an image file sent in 64 KiB chunks to the device's
// CD-ROM partition or its restore image area, with progress and cancel.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"
#include "udiskapi.h"

namespace udisk::partition {

// Images must be smaller than 4 GiB: sizes and positions are 32-bit.
constexpr uint64_t kImageLimit = 0x100000000ull;

// cmdWriteISO: checks the CD-ROM partition, then writes the image there.
int writeIso(DeviceHandle handle, const char* path, ProgressCallback progress, int user);
// cmdWriteRestoreISO: writes the image into the restore image area.
int writeRestoreIso(DeviceHandle handle, const char* path, ProgressCallback progress, int user);

// Sends one 64 KiB chunk with sub-command `sub` (WriteISOChunk or
// WriteRestoreISOChunk) at device sector `sector`: -2 for the invalid handle,
// -3 for a null buffer, -4 when the transfer fails.
int isoBurn(DeviceHandle handle, protocol::Sub sub, uint32_t sector, const uint8_t* chunk);

}  // namespace udisk::partition
