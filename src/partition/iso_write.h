// SPDX-License-Identifier: Apache-2.0
// CD-ROM image writing: an image file sent in 64 KiB chunks to the device's
// CD-ROM partition or its restore image area, with progress and cancel.
#pragma once

#include <cstdint>
#include <functional>

#include "protocol/protocol.h"
#include "udiskapi.h"

namespace udisk::partition {

// Images must be smaller than 4 GiB: sizes and positions are 32-bit.
constexpr uint64_t kImageLimit = 0x100000000ull;

// Told after each chunk the bytes written so far and the image's size;
// false stops the write. Empty: no one is told.
using ImageProgress = std::function<bool(uint64_t written, uint64_t total)>;

// The callers' two forms of progress: the int form of cmdWriteISO (counts
// as unsigned 32-bit values in int) and the pointer-sized context with
// 64-bit counts of UdiskWriteISO.
ImageProgress progressOf(ProgressCallback progress, int user);
ImageProgress progressOf(UdiskImageProgress progress, void* context);

// cmdWriteISO, UdiskWriteISO: checks the CD-ROM partition, then writes the image there.
int writeIso(DeviceHandle handle, const char* path, const ImageProgress& progress);
// cmdWriteRestoreISO, UdiskWriteRestoreISO: writes the image into the restore image area.
int writeRestoreIso(DeviceHandle handle, const char* path, const ImageProgress& progress);
// The same with cmdWriteISO's arguments.
int writeIso(DeviceHandle handle, const char* path, ProgressCallback progress, int user);
int writeRestoreIso(DeviceHandle handle, const char* path, ProgressCallback progress, int user);

// Sends one 64 KiB chunk with sub-command `sub` (WriteISOChunk or
// WriteRestoreISOChunk) at device sector `sector`: -2 for the invalid handle,
// -3 for a null buffer, -4 when the transfer fails.
int isoBurn(DeviceHandle handle, protocol::Sub sub, uint32_t sector, const uint8_t* chunk);

}  // namespace udisk::partition
