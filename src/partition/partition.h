// Partition table and partition flags, temporary read-only mode, hidden sizes.
#pragma once

#include <cstdint>

#include "udiskapi.h"

namespace udisk::partition {

// Partition flag bits (cmdPartInfo).
constexpr uint8_t kEncryptedPartition = 0x01;
constexpr uint8_t kCdromPartition = 0x02;
constexpr uint8_t kSpecialPartitions = 0x0F;

// The 26-byte table block: device data, entry count, up to 8 two-byte entries.
constexpr uint32_t kTableBlock = 26;
constexpr int kCountByte = 9;
constexpr int kFirstEntry = 10;
constexpr uint8_t kMaxEntries = 8;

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
