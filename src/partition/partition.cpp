// SPDX-License-Identifier: Apache-2.0
#include "partition/partition.h"

#include <cstring>

#include "transport/checks.h"
#include "transport/transfer.h"

namespace udisk::partition {

using protocol::Sub;
using transport::VendorCdb;

namespace {

// Reads the table block.
int readTable(DeviceHandle handle, uint8_t (&block)[protocol::kTableBlockSize]) {
    std::memset(block, 0, sizeof block);
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, protocol::kTableBlockSize, VendorCdb(Sub::GetPartTbl), block),
                       L"cmdGetPartTbl IO_in_d failed\r\n");
    return UDISK_OK;
}

// One 32-bit answer of the device, in device units.
bool readDeviceValue(DeviceHandle handle, const VendorCdb& cdb, uint32_t& value) {
    uint8_t answer[protocol::kValueSize] = {};
    if (!transport::IO_in_d(handle, sizeof answer, cdb, answer)) return false;
    value = protocol::readLe<uint32_t>(answer);
    return true;
}

}  // namespace

int getPartTbl(DeviceHandle handle, unsigned char* table, unsigned char* count) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_ARG(table != nullptr && count != nullptr, L"tbl is NULL\r\n");
    uint8_t block[protocol::kTableBlockSize];
    if (int result = readTable(handle, block); result != UDISK_OK) return result;
    const uint8_t entries = block[protocol::kTableCountByte];
    // The block holds 8 entries: a larger count is a corrupt answer, and
    // copying it would run past the block and the caller's 16 bytes.
    if (entries > protocol::kTableMaxEntries) {
        trace(0, L"cmdGetPartTbl partition count %d above 8\r\n", static_cast<int>(entries));
        return UDISK_E_TRANSFER;
    }
    *count = entries;
    std::memcpy(table, block + protocol::kTableFirstEntry, 2u * entries);
    return UDISK_OK;
}

int setPartTbl(DeviceHandle handle, const unsigned char* table, unsigned char count) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_ARG(table != nullptr && count != 0, L"tbl is NULL\r\n");
    UDISK_CHECK_ARG(count <= protocol::kTableMaxEntries, kNoTrace);
    UDISK_CLAIM(handle);  // read, modify, write: nothing between
    // Cached data of the volume goes out before its layout changes. A handle
    // without file buffers (a raw SCSI node) has nothing to write.
    transport::flush(handle);
    uint8_t block[protocol::kTableBlockSize];
    if (int result = readTable(handle, block); result != UDISK_OK) return result;
    // Read-modify-write: the device data and the entries past `count` stay as the device sent them.
    block[protocol::kTableCountByte] = count;
    std::memcpy(block + protocol::kTableFirstEntry, table, 2u * count);
    UDISK_TRY_TRANSFER(transport::IO_out_d(handle, protocol::kTableBlockSize, VendorCdb(Sub::SetPartTbl), block),
                       L"cmdSetPartTbl IO_out_d failed\r\n");
    return UDISK_OK;
}

int partInfo(DeviceHandle handle, unsigned char* flags) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(flags, kNoTrace);
    uint8_t answer[protocol::kValueSize] = {};
    UDISK_TRY_TRANSFER(transport::IO_in(sizeof answer, handle, VendorCdb(Sub::PartInfo), answer), kNoTrace);
    *flags = answer[0];
    return UDISK_OK;
}

int setPartInfo(DeviceHandle handle, unsigned char a, unsigned char b) {
    UDISK_CHECK_HANDLE(handle);
    VendorCdb cdb(Sub::SetPartInfo);
    cdb.byte(protocol::kPartInfoFirstByte, a).byte(protocol::kPartInfoSecondByte, b);
    UDISK_TRY_TRANSFER(transport::IO_out_d(handle, 0, cdb, nullptr), L"cmdSetPartInfo IO_out_d failed\r\n");
    return UDISK_OK;
}

int updataTempReadOnly(DeviceHandle handle, int flag) {
    UDISK_CHECK_HANDLE(handle);
    const Sub sub = flag != 0 ? Sub::TempReadOnlyOn : Sub::TempReadOnlyOff;
    UDISK_TRY_TRANSFER(transport::IO_out_d(handle, 0, VendorCdb(sub), nullptr), kNoTrace);
    return UDISK_OK;
}

int getHidePartSize(DeviceHandle handle, unsigned int* size) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(size, kNoTrace);
    *size = 0;
    uint32_t sectors = 0;
    UDISK_TRY_TRANSFER(readDeviceValue(handle, VendorCdb(Sub::GetHidePartSize), sectors), kNoTrace);
    *size = sectors / 2;
    return UDISK_OK;
}

int hiddenPartMaxLBA(DeviceHandle handle, unsigned int* maxAddress) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(maxAddress, L"data buf is NULL\r\n");
    *maxAddress = 0;
    uint32_t sectors = 0;
    const VendorCdb cdb = VendorCdb(Sub::HiddenPart).value16(protocol::kHiddenSizeQuery);
    UDISK_TRY_TRANSFER(readDeviceValue(handle, cdb, sectors), kNoTrace);
    *maxAddress = sectors / 2;
    return UDISK_OK;
}

int getLimitedHidePartSize(DeviceHandle handle, unsigned int* size) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(size, kNoTrace);
    unsigned int hidden = 0, maxAddress = 0;
    UDISK_CLAIM(handle);  // both sizes of one moment
    if (int result = getHidePartSize(handle, &hidden); result != UDISK_OK) return result;
    if (int result = hiddenPartMaxLBA(handle, &maxAddress); result != UDISK_OK) return result;
    // A hidden partition larger than the whole hidden storage would wrap
    // around to a huge limited size.
    if (hidden > maxAddress) {
        trace(0, L"cmdGetLimitedHidePartSize hidden size %u above max address %u\r\n", hidden, maxAddress);
        return UDISK_E_ANSWER;
    }
    *size = maxAddress - hidden;
    return UDISK_OK;
}

int hidePartitionPoints(DeviceHandle handle, unsigned int point) {
    UDISK_CHECK_HANDLE(handle);
    // The device's address is twice the host's; a point whose double does not
    // fit in 32 bits would move the split to a wrapped-around address.
    if (point > 0x7FFFFFFFu) {
        trace(0, L"cmdHidePartitionPoints point %u out of range\r\n", point);
        return UDISK_E_ARGUMENT;
    }
    UDISK_TRY_TRANSFER(transport::IO_in(0, handle, VendorCdb(Sub::HidePartitionPoints).value32(point * 2), nullptr),
                       L"cmdHidePartitionPoints failed\r\n");
    return UDISK_OK;
}

}  // namespace udisk::partition
