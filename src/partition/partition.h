// SPDX-License-Identifier: Apache-2.0
// partition/: the partition table and flags, temporary read-only mode and
// the hidden sizes (this header), the image writer (iso_write.h), the volume
// flows (volume.h, stop.h). Uses transport/, protocol/, common/, device/
// (the flows read the identity) and the platform's services (image files,
// volumes, formats); nothing else.
//
// Partition table and partition flags, temporary read-only mode, hidden sizes.
#pragma once

#include <cstdint>

#include "udiskapi.h"

namespace udisk::partition {

int getPartTbl(DeviceHandle handle, unsigned char* table, unsigned char* count);
int setPartTbl(DeviceHandle handle, const unsigned char* table, unsigned char count);
int partInfo(DeviceHandle handle, unsigned char* flags);
int setPartInfo(DeviceHandle handle, unsigned char a, unsigned char b);
int updataTempReadOnly(DeviceHandle handle, int flag);
int getHidePartSize(DeviceHandle handle, unsigned int* size);
int hiddenPartMaxLBA(DeviceHandle handle, unsigned int* maxAddress);
int getLimitedHidePartSize(DeviceHandle handle, unsigned int* size);
int hidePartitionPoints(DeviceHandle handle, unsigned int point);

}  // namespace udisk::partition
