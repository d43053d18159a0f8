// SPDX-License-Identifier: Apache-2.0
// transport/: the vendor command block and the three pass-through
// primitives (this header), the handle registry and sleeps scaled by the
// device (handles.h), the trace (trace.h), the console lines of the commands
// (console.h) and the one-line argument checks of the commands (checks.h). Uses protocol/, platform/ (the link and the
// services) and common/; nothing of the command families.
//
// The vendor command block and the three pass-through primitives through
// which every command talks to the device.
#pragma once

#include <cstdint>
#include <cstring>

#include "protocol/protocol.h"
#include "udiskapi.h"

namespace udisk::transport {

// The 16-byte vendor command block: 0xFC, sub-command, parameters in fixed
// places, multi-byte values little-endian, every other byte zero.
struct VendorCdb {
    uint8_t bytes[protocol::kCdbLength] = {};

    explicit VendorCdb(protocol::Sub sub) {
        bytes[protocol::kOpcodeByte] = protocol::kVendorOpcode;
        bytes[protocol::kSubByte] = static_cast<uint8_t>(sub);
    }
    VendorCdb& value16(uint16_t v) {
        protocol::writeLe(bytes + protocol::kValue16Offset, v);
        return *this;
    }
    VendorCdb& value32(uint32_t v) {
        protocol::writeLe(bytes + protocol::kValue32Offset, v);
        return *this;
    }
    VendorCdb& byte(int index, uint8_t v) {
        bytes[index] = v;
        return *this;
    }
};

constexpr uint32_t kBufferedDataArea = 1024;  // data area of the buffered request
constexpr uint32_t kBufferedTimeout = 2;      // seconds
constexpr uint32_t kDirectTimeout = 6;        // seconds
constexpr uint8_t kTargetId = 1;
constexpr uint8_t kSenseLength = 32;

// Each returns 1 on success and 0 on failure (traced here).
// Buffered transfer from the device; the answer (at most 1024 bytes) is
// copied to `answer`, which may be null when `length` is 0.
int IO_in(uint32_t length, DeviceHandle handle, const VendorCdb& cdb, uint8_t* answer);
// Direct transfer from the device into the caller's buffer.
int IO_in_d(DeviceHandle handle, uint32_t length, const VendorCdb& cdb, uint8_t* data);
// Direct transfer of the caller's buffer to the device.
int IO_out_d(DeviceHandle handle, uint32_t length, const VendorCdb& cdb, const uint8_t* data);

// Makes the system write cached data of the handle's device; false when refused.
bool flush(DeviceHandle handle);

// Asks the system to re-read the disk's properties; false when refused.
bool updateDiskProperties(DeviceHandle handle);

}  // namespace udisk::transport
