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
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (pid == 0) {
        trace(0, L"pid is NULL\r\n");
        return UDISK_E_ARGUMENT;
    }
    if (vid == 0) {
        trace(0, L"vid is NULL\r\n");
        return UDISK_E_ARGUMENT;
    }
    if (sn == nullptr) {
        trace(0, L"sn is NULL\r\n");
        return UDISK_E_ARGUMENT;
    }
    const size_t length = boundedLength(sn, kMaxSerialLength);
    if (length > kMaxSerialLength) return UDISK_E_ARGUMENT;

    uint8_t block[protocol::kIdentityBlockSize] = {};
    block[0] = static_cast<uint8_t>(pid);
    block[1] = static_cast<uint8_t>(pid >> 8);
    block[2] = static_cast<uint8_t>(vid);
    block[3] = static_cast<uint8_t>(vid >> 8);
    std::memcpy(block + protocol::kSerialOffset, sn, length);
    if (!transport::IO_out_d(handle, sizeof block, VendorCdb(Sub::SetPidVidSnVersionVendorProductdescriptor), block)) {
        trace(0, L"cmdSetPidVidSnVersionVendorProductdescriptor IO_out_d failed\r\n");
        return UDISK_E_TRANSFER;
    }
    return UDISK_OK;
}

int setVendorProduct(DeviceHandle handle, const char* vendor, const char* product) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (vendor == nullptr) {
        trace(0, L"vendor is NULL\r\n");
        return UDISK_E_ARGUMENT;
    }
    if (product == nullptr) {
        trace(0, L"product is NULL\r\n");
        return UDISK_E_ARGUMENT;
    }
    const size_t vendorLength = boundedLength(vendor, kMaxStringBytes);
    const size_t productLength = boundedLength(product, kMaxStringBytes);
    if (vendorLength > kMaxStringBytes || productLength > kMaxStringBytes) return UDISK_E_ARGUMENT;

    uint8_t block[protocol::kStringBlockSize] = {};
    putString(block, vendor, vendorLength);
    putString(block + protocol::kStringFieldSize, product, productLength);
    if (!transport::IO_out_d(handle, sizeof block, VendorCdb(Sub::SetVendorProductdescriptor), block)) return UDISK_E_TRANSFER;
    return UDISK_OK;
}

int usbReset(DeviceHandle handle) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (!transport::IO_in(0, handle, VendorCdb(Sub::USBReset), nullptr)) {
        trace(0, L"cmdUSBReset IO_in failed\r\n");
        return UDISK_E_TRANSFER;
    }
    return UDISK_OK;
}

int chipReset(DeviceHandle handle) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    // The controller restarts and may drop off the bus before it answers:
    // the outcome is not a result (the primitive traces a failure).
    transport::IO_in(0, handle, VendorCdb(Sub::ChipReset), nullptr);
    return UDISK_OK;
}

}  // namespace udisk::device
