// SPDX-License-Identifier: Apache-2.0
// The Win32 pass-through request blocks and their encoding. Pure functions:
// no system call happens here, so the layout can be checked field by field.
#pragma once

#include <windows.h>
#include <ntddscsi.h>

#include <cstddef>

#include "platform/platform.h"

namespace udisk::platform::win32 {

constexpr DWORD kSenseCapacity = 32;
constexpr DWORD kDataCapacity = 1024;

// Buffered request (IO_in): the pass-through structure, a filler, the sense
// area and the data area that carries the device's answer.
struct BufferedBlock {
    SCSI_PASS_THROUGH header;
    ULONG filler;
    UCHAR sense[kSenseCapacity];
    UCHAR data[kDataCapacity];
};

// Direct request (IO_in_d, IO_out_d): the data stays in the caller's buffer.
struct DirectBlock {
    SCSI_PASS_THROUGH_DIRECT header;
    ULONG filler;
    UCHAR sense[kSenseCapacity];
};

constexpr DWORD kBufferedControlCode = IOCTL_SCSI_PASS_THROUGH;
constexpr DWORD kDirectControlCode = IOCTL_SCSI_PASS_THROUGH_DIRECT;
static_assert(kBufferedControlCode == 0x4D004 && kDirectControlCode == 0x4D014);

// Buffered: the system reads the structure and writes back the block up to
// the end of the answer. Direct: the whole block both ways.
constexpr DWORD kBufferedInputLength = sizeof(SCSI_PASS_THROUGH);
constexpr DWORD kBufferedDataOffset = offsetof(BufferedBlock, data);
constexpr DWORD kDirectLength = sizeof(DirectBlock);
inline DWORD bufferedOutputLength(DWORD dataLength) { return kBufferedDataOffset + dataLength; }

#if !defined(_WIN64)
// The 32-bit layout the device's driver stack expects, offset by offset.
static_assert(sizeof(SCSI_PASS_THROUGH) == 44 && sizeof(SCSI_PASS_THROUGH_DIRECT) == 44);
static_assert(offsetof(SCSI_PASS_THROUGH, Length) == 0);
static_assert(offsetof(SCSI_PASS_THROUGH, ScsiStatus) == 2);
static_assert(offsetof(SCSI_PASS_THROUGH, PathId) == 3);
static_assert(offsetof(SCSI_PASS_THROUGH, TargetId) == 4);
static_assert(offsetof(SCSI_PASS_THROUGH, Lun) == 5);
static_assert(offsetof(SCSI_PASS_THROUGH, CdbLength) == 6);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoLength) == 7);
static_assert(offsetof(SCSI_PASS_THROUGH, DataIn) == 8);
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH, TimeOutValue) == 16);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 20);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 28);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Length) == 0);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus) == 2);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, PathId) == 3);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId) == 4);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == 5);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength) == 6);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength) == 7);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == 8);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == 16);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 20);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 28);
static_assert(offsetof(BufferedBlock, filler) == 44 && offsetof(DirectBlock, filler) == 44);
static_assert(offsetof(BufferedBlock, sense) == 48 && offsetof(DirectBlock, sense) == 48);
static_assert(offsetof(BufferedBlock, data) == 80);
static_assert(sizeof(BufferedBlock) == 1104 && sizeof(DirectBlock) == 80);
static_assert(kBufferedInputLength == 44 && kDirectLength == 80);
#endif

// Zeroes the block and fills it for the request; an outgoing buffered
// request's data is copied into the data area. False when the data does not
// fit the data area (nothing to send then).
bool encodeBuffered(const ScsiRequest& request, BufferedBlock& block);
// Zeroes the block and fills it for the request, pointing at the request's data.
void encodeDirect(const ScsiRequest& request, DirectBlock& block);

// Copies the device's status and sense data into the request, and for a
// buffered request from the device its answer into the request's data.
void decodeBuffered(const BufferedBlock& block, ScsiRequest& request);
void decodeDirect(const DirectBlock& block, ScsiRequest& request);

}  // namespace udisk::platform::win32
