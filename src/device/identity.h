// Device identity queries.
#pragma once

#include <cstdint>

#include "udiskapi.h"

namespace udisk::device {

int getTotalSectorCnt(DeviceHandle handle);
int getLunIdx(DeviceHandle handle);
int getChipid(DeviceHandle handle, unsigned char* id);
int getFirmwareVersion(DeviceHandle handle, unsigned char* version);
int getDevVidPidSn(DeviceHandle handle, unsigned short* vid, unsigned short* pid, unsigned char* sn);
int getDevVenderProduct(DeviceHandle handle, char* vendor, char* product);
int isQueltDev(DeviceHandle handle);

// The library's 5-character device tag.
const char* deviceTag();

}  // namespace udisk::device
