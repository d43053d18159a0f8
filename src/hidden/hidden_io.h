// SPDX-License-Identifier: Apache-2.0
// hidden/: sector I/O of the hidden and limited hidden partitions with its
// retries, the update brackets (this header), and the add and cut counters
// (counters.h). Uses transport/ and protocol/; nothing else.
//
// Hidden partition sector I/O and the update brackets.
#pragma once

#include <cstdint>

#include "udiskapi.h"

namespace udisk::hidden {

// Attempts of one transfer: the first and up to this many retries.
constexpr int kTransferRetries = 5;
constexpr uint32_t kRetrySleepMs = 200;
// Host addresses are doubled into 32-bit sector addresses; from this one on
// the doubled address would no longer fit.
constexpr uint32_t kFirstUnaddressable = 0x80000000u;

int hiddenPartWr(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length);
int hiddenPartRd(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length);
int hiddenPartRdOob(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length);
int limitedHiddenPartWr(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length);
int limitedHiddenPartRead(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length);

int beginUpdateData(DeviceHandle handle);
int endUpdateData(DeviceHandle handle);

}  // namespace udisk::hidden
