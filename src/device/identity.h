// SPDX-License-Identifier: Apache-2.0
// device/: identity queries (this header), and descriptor provisioning and
// the resets (provisioning.h). Uses transport/, protocol/, common/ and the
// platform's services (code-page conversion); nothing else.
//
// Device identity queries.
#pragma once

#include <cstdint>

#include "udiskapi.h"

namespace udisk::device {

// The sector count as a positive result; -1 (traced) when it exceeds INT_MAX.
int getTotalSectorCnt(DeviceHandle handle);
// The full 32-bit sector count in `count`: 0 or a negative code.
int getTotalSectorCount64(DeviceHandle handle, uint64_t* count);
// The LUN index as a positive result; -1 (traced) when it exceeds INT_MAX.
int getLunIdx(DeviceHandle handle);
int getChipid(DeviceHandle handle, unsigned char* id);
int getFirmwareVersion(DeviceHandle handle, unsigned char* version);
int getDevVidPidSn(DeviceHandle handle, unsigned short* vid, unsigned short* pid, unsigned char* sn);
int getDevVenderProduct(DeviceHandle handle, char* vendor, char* product);
int isQueltDev(DeviceHandle handle);

// The library's 5-character device tag.
const char* deviceTag();

}  // namespace udisk::device
