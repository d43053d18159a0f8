// SPDX-License-Identifier: Apache-2.0
// The lock of a real device on Windows, taken with a time-out: a named mutex
// named by the device's SCSI address, so every volume and path of one device
// shares it; a mutex whose owner ended is abandoned, and the next waiter gets
// it. (A virtual device's lock is its device.lock: virtual/directory_lock.h.)
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/platform.h"

namespace udisk::platform::win32 {

// The mutex "Global\UDiskApi.claim.KEY".
std::shared_ptr<DeviceLock> mutexLock(std::string key);

// The lock key of the device open as `handle`: "scsi-PORT-PATH-TARGET" from
// IOCTL_SCSI_GET_ADDRESS, else "disk-N" from IOCTL_STORAGE_GET_DEVICE_NUMBER;
// empty when the system tells neither.
std::string deviceKey(HANDLE handle);

}  // namespace udisk::platform::win32
