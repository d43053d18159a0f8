// SPDX-License-Identifier: Apache-2.0
// Registry of the handles the library opened. A closed or unknown handle is
// refused the way the system refuses an invalid handle, never dereferenced.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "udiskapi.h"

namespace udisk::transport {

inline bool isInvalid(DeviceHandle handle) { return handle == UDISK_INVALID_HANDLE; }

// Takes ownership of an opened link and returns its new handle.
DeviceHandle registerLink(std::unique_ptr<platform::Link> link);

// The link behind a handle, or null (with the last system error set to the
// system's invalid-handle code) for a closed or unknown handle.
std::shared_ptr<platform::Link> lookup(DeviceHandle handle);

// OpenDevice and CloseDevice.
DeviceHandle openDevice(const char* path);
int closeDevice(DeviceHandle handle);

// Sleeps for `milliseconds` as the device behind `handle` scales its sleeps.
void sleepFor(DeviceHandle handle, uint32_t milliseconds);

}  // namespace udisk::transport
