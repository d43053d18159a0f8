// SPDX-License-Identifier: Apache-2.0
// The six slots of add and cut counters.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"
#include "udiskapi.h"

namespace udisk::hidden {

constexpr unsigned int kLastCounterSlot = protocol::kCounterSlots - 1;

// Step commands: the device steps the counter, the value is read back.
int setDataAdd(DeviceHandle handle, unsigned int slot, unsigned int* value);
int setDataCut(DeviceHandle handle, unsigned int slot, unsigned int* value);
int getDataAdd(DeviceHandle handle, unsigned int slot, unsigned int* value);
int getDataCut(DeviceHandle handle, unsigned int slot, unsigned int* value);
int setInitialAdd(DeviceHandle handle, unsigned int slot, unsigned int value);
int setInitialCut(DeviceHandle handle, unsigned int slot, unsigned int value);

}  // namespace udisk::hidden
