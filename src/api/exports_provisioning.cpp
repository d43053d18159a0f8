// SPDX-License-Identifier: Apache-2.0
// Exports: descriptor provisioning and resets.
#include "api/guard.h"
#include "device/provisioning.h"

using udisk::api::guarded;
namespace device = udisk::device;

extern "C" {

// Writes identity descriptors and triggers resets by forwarding to device:: under guarded. This
// export takes pid before vid, the reverse of cmdGetDevVidPidSn. Both are unsigned short, so
// swapped arguments compile without complaint.
UDISK_API int UDISK_CALL cmdSetPidVidSnVersionVendorProductdescriptor(DeviceHandle handle, unsigned short pid,
                                                                      unsigned short vid, const char* sn) {
    return guarded(__func__, [&] { return device::setPidVidSn(handle, pid, vid, sn); });
}

// Vendor comes before product, the same order in which cmdGetDevVenderProduct fills its buffers.
UDISK_API int UDISK_CALL cmdSetVendorProductdescriptor(DeviceHandle handle, const char* vendor, const char* product) {
    return guarded(__func__, [&] { return device::setVendorProduct(handle, vendor, product); });
}

UDISK_API int UDISK_CALL cmdUSBReset(DeviceHandle handle) {
    return guarded(__func__, [&] { return device::usbReset(handle); });
}

UDISK_API int UDISK_CALL cmdChipReset(DeviceHandle handle) {
    return guarded(__func__, [&] { return device::chipReset(handle); });
}

}  // extern "C"
