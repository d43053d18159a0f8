// SPDX-License-Identifier: Apache-2.0
#include "platform/win32/request_block.h"

#include <cstring>

namespace udisk::platform::win32 {
namespace {

// The fields both structures share, in the same places.
template <typename Header>
void fillHeader(const ScsiRequest& request, Header& header) {
    // The size of the pass-through structure alone, not of the block with its sense and data
    // areas.
    header.Length = sizeof(Header);
    header.PathId = request.pathId;
    header.TargetId = request.targetId;
    header.Lun = request.lun;
    // A longer command is cut to the structure's 16 bytes, which also bounds the copy below.
    header.CdbLength = request.cdbLength <= sizeof header.Cdb ? request.cdbLength : sizeof header.Cdb;
    header.SenseInfoLength = request.senseLength <= kSenseCapacity ? request.senseLength : kSenseCapacity;
    // Any direction other than ToHost is marked as outgoing.
    header.DataIn = request.direction == protocol::Direction::ToHost ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    header.DataTransferLength = request.length;
    header.TimeOutValue = request.timeoutSeconds;
    std::memcpy(header.Cdb, request.cdb, header.CdbLength);
}

void copySense(const UCHAR* sense, ScsiRequest& request) {
    const size_t n = request.senseLength <= sizeof request.sense ? request.senseLength : sizeof request.sense;
    std::memcpy(request.sense, sense, n);
}

}  // namespace

bool encodeBuffered(const ScsiRequest& request, BufferedBlock& block) {
    std::memset(&block, 0, sizeof block);
    // 1024 bytes still fit; 1025 fail and leave the block all zero.
    if (request.length > kDataCapacity) return false;
    fillHeader(request, block.header);
    // Offsets count from the start of the block, which works because the header is its first
    // member.
    block.header.DataBufferOffset = offsetof(BufferedBlock, data);
    block.header.SenseInfoOffset = offsetof(BufferedBlock, sense);
    if (request.direction == protocol::Direction::ToDevice && request.length > 0 && request.data != nullptr) {
        std::memcpy(block.data, request.data, request.length);
    }
    return true;
}

void encodeDirect(const ScsiRequest& request, DirectBlock& block) {
    std::memset(&block, 0, sizeof block);
    fillHeader(request, block.header);
    // The block borrows the caller's buffer, which must stay valid until the request completes; a
    // zero length sends a null pointer.
    block.header.DataBuffer = request.length > 0 ? request.data : nullptr;
    block.header.SenseInfoOffset = offsetof(DirectBlock, sense);
}

void decodeBuffered(const BufferedBlock& block, ScsiRequest& request) {
    request.scsiStatus = block.header.ScsiStatus;
    copySense(block.sense, request);
    if (request.direction == protocol::Direction::ToHost && request.length > 0 && request.data != nullptr) {
        // Capped at the data area, so a length of 2000 copies 1024 bytes and never reads past the
        // block.
        const DWORD n = request.length <= kDataCapacity ? request.length : kDataCapacity;
        std::memcpy(request.data, block.data, n);
    }
}

// No data is copied here, since a direct transfer has already used the request's own buffer.
void decodeDirect(const DirectBlock& block, ScsiRequest& request) {
    request.scsiStatus = block.header.ScsiStatus;
    copySense(block.sense, request);
}

}  // namespace udisk::platform::win32
