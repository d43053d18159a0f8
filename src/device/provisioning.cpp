// SPDX-License-Identifier: Apache-2.0
#include "device/provisioning.h"

#include <cstring>
#include <string>

#include "common/unicode.h"
#include "transport/checks.h"
#include "transport/transfer.h"

namespace udisk::device {

using protocol::Sub;
using transport::VendorCdb;

namespace {

// Length of a zero-terminated text, counted no further than `limit` + 1.
size_t boundedLength(const char* text, size_t limit) {
    size_t n = 0;
    while (n <= limit && text[n] != '\0') ++n;
    return n;
}

// One narrow text into its 32-byte half of the string block: converted with
// toWide (terminator included), then written as UTF-16LE without a terminator.
void putString(uint8_t* field, const char* text, size_t length) {
    // toWide's buffer is shared: copy the result at once.
    const std::wstring wide = toWide(text, static_cast<int>(length + 1));
    const std::u16string units = unicode::utf8ToUtf16(unicode::wideToUtf8(wide));
    size_t count = units.size() < kMaxStringUnits ? units.size() : kMaxStringUnits;
    // Never half a surrogate pair at the end.
    if (count > 0 && count < units.size() && units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF) --count;
    for (size_t i = 0; i < count; ++i) {
        field[2 * i] = static_cast<uint8_t>(units[i]);
        field[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
}

}  // namespace

int setPidVidSn(DeviceHandle handle, unsigned short pid, unsigned short vid, const char* sn) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_ARG(pid != 0, L"pid is NULL\r\n");
    UDISK_CHECK_ARG(vid != 0, L"vid is NULL\r\n");
    UDISK_CHECK_PTR(sn, L"sn is NULL\r\n");
    const size_t length = boundedLength(sn, kMaxSerialLength);
    UDISK_CHECK_ARG(length <= kMaxSerialLength, kNoTrace);

    uint8_t block[protocol::kIdentityBlockSize] = {};
    block[0] = static_cast<uint8_t>(pid);
    block[1] = static_cast<uint8_t>(pid >> 8);
    block[2] = static_cast<uint8_t>(vid);
    block[3] = static_cast<uint8_t>(vid >> 8);
    std::memcpy(block + protocol::kSerialOffset, sn, length);
    const VendorCdb cdb(Sub::SetPidVidSnVersionVendorProductdescriptor);
    UDISK_TRY_TRANSFER(transport::IO_out_d(handle, sizeof block, cdb, block),
                       L"cmdSetPidVidSnVersionVendorProductdescriptor IO_out_d failed\r\n");
    return UDISK_OK;
}

int setVendorProduct(DeviceHandle handle, const char* vendor, const char* product) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(vendor, L"vendor is NULL\r\n");
    UDISK_CHECK_PTR(product, L"product is NULL\r\n");
    const size_t vendorLength = boundedLength(vendor, kMaxStringBytes);
    const size_t productLength = boundedLength(product, kMaxStringBytes);
    UDISK_CHECK_ARG(vendorLength <= kMaxStringBytes && productLength <= kMaxStringBytes, kNoTrace);

    uint8_t block[protocol::kStringBlockSize] = {};
    putString(block, vendor, vendorLength);
    putString(block + protocol::kStringFieldSize, product, productLength);
    UDISK_TRY_TRANSFER(transport::IO_out_d(handle, sizeof block, VendorCdb(Sub::SetVendorProductdescriptor), block),
                       kNoTrace);
    return UDISK_OK;
}

int usbReset(DeviceHandle handle) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_TRY_TRANSFER(transport::IO_in(0, handle, VendorCdb(Sub::USBReset), nullptr), L"cmdUSBReset IO_in failed\r\n");
    return UDISK_OK;
}

int chipReset(DeviceHandle handle) {
    UDISK_CHECK_HANDLE(handle);
    // The controller restarts and may drop off the bus before it answers:
    // the outcome is not a result (the primitive traces a failure).
    transport::IO_in(0, handle, VendorCdb(Sub::ChipReset), nullptr);
    return UDISK_OK;
}

}  // namespace udisk::device
