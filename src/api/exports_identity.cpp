// SPDX-License-Identifier: Apache-2.0
// Exports: device identity queries.
#include "api/guard.h"
#include "device/identity.h"

using udisk::api::guarded;
namespace device = udisk::device;

extern "C" {

// Answers questions about a device's identity by forwarding to device:: under guarded. Results
// leave in two ways: through the caller's out pointers, or in the returned int where an export has
// none. The result table reads a positive int as an answer of the device, not as an error.
UDISK_API int UDISK_CALL cmdGetTotalSectorCnt(DeviceHandle handle) {
    return guarded(__func__, [&] { return device::getTotalSectorCnt(handle); });
}

// An int ends at 2147483647, while the uint64_t behind count can hold larger totals and leaves the
// return value free for the result code.
UDISK_API int UDISK_CALL UdiskGetTotalSectorCount64(DeviceHandle handle, uint64_t* count) {
    return guarded(__func__, [&] { return device::getTotalSectorCount64(handle, count); });
}

UDISK_API int UDISK_CALL cmdGetLunIdx(DeviceHandle handle) {
    return guarded(__func__, [&] { return device::getLunIdx(handle); });
}

// No length comes with id, so the caller must know beforehand how large the buffer has to be.
UDISK_API int UDISK_CALL cmdGetChipid(DeviceHandle handle, unsigned char* id) {
    return guarded(__func__, [&] { return device::getChipid(handle, id); });
}

UDISK_API int UDISK_CALL cmdGetFirmwareVersion(DeviceHandle handle, unsigned char* version) {
    return guarded(__func__, [&] { return device::getFirmwareVersion(handle, version); });
}

UDISK_API int UDISK_CALL cmdGetDevVidPidSn(DeviceHandle handle, unsigned short* vid, unsigned short* pid,
                                           unsigned char* sn) {
    return guarded(__func__, [&] { return device::getDevVidPidSn(handle, vid, pid, sn); });
}

UDISK_API int UDISK_CALL cmdGetDevVenderProduct(DeviceHandle handle, char* vendor, char* product) {
    return guarded(__func__, [&] { return device::getDevVenderProduct(handle, vendor, product); });
}

UDISK_API int UDISK_CALL cmdIsQueltDev(DeviceHandle handle) {
    return guarded(__func__, [&] { return device::isQueltDev(handle); });
}

}  // extern "C"
