// SPDX-License-Identifier: Apache-2.0
// Descriptor provisioning (USB identity, vendor and product strings) and resets.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"
#include "udiskapi.h"

namespace udisk::device {

constexpr size_t kMaxSerialLength = protocol::kSerialSize;  // ASCII characters
constexpr size_t kMaxStringBytes = 15;                      // bytes of the narrow text
constexpr size_t kMaxStringUnits = protocol::kStringUnits;  // UTF-16 characters in the string block

int setPidVidSn(DeviceHandle handle, unsigned short pid, unsigned short vid, const char* sn);
int setVendorProduct(DeviceHandle handle, const char* vendor, const char* product);
int usbReset(DeviceHandle handle);
int chipReset(DeviceHandle handle);

}  // namespace udisk::device
