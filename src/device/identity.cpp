// SPDX-License-Identifier: Apache-2.0
#include "device/identity.h"

#include <climits>
#include <cstring>

#include "platform/platform.h"
#include "transport/checks.h"
#include "transport/transfer.h"

#ifndef UDISK_DEVICE_TAG
#error "UDISK_DEVICE_TAG must be set by the build"
#endif

namespace udisk::device {

using protocol::Sub;
using transport::VendorCdb;

namespace {

// Built from the build-time macro and shared by two users: deviceTag() hands it out, and
// isQueltDev() compares the device's answer with it.
constexpr char kDeviceTag[] = UDISK_DEVICE_TAG;
// sizeof counts the terminating zero, so 5 characters give 6; a tag of any other length stops the
// build.
static_assert(sizeof kDeviceTag == 6, "the device tag has exactly 5 characters");

// The two IO_in queries answer with one 32-bit little-endian value.
int readValue(DeviceHandle handle, Sub sub, const wchar_t* failure, uint32_t& value) {
    uint8_t answer[protocol::kValueSize] = {};
    UDISK_TRY_TRANSFER(transport::IO_in(sizeof answer, handle, VendorCdb(sub), answer), failure);
    // The bytes 00 00 20 00 decode to 0x00200000, that is 2097152, whatever the byte order of the
    // host.
    value = protocol::readLe<uint32_t>(answer);
    return UDISK_OK;
}

// A value returned as a positive result; one above INT_MAX would read as an error code.
int positiveResult(DeviceHandle handle, Sub sub, const wchar_t* failure, const wchar_t* tooLarge) {
    uint32_t value = 0;
    // A failed query passes its code on unchanged, so the range check below only sees a value that
    // was really read.
    if (int result = readValue(handle, sub, failure, value); result != UDISK_OK) return result;
    // The comparison is done unsigned, before the cast: 0x80000000 would turn into a negative int
    // and look like a failure to the caller.
    if (value > static_cast<uint32_t>(INT_MAX)) {
        trace(0, tooLarge);
        return UDISK_E_ANSWER;
    }
    return static_cast<int>(value);
}

// One UTF-16LE string of up to 15 characters into a 15-byte OEM buffer.
void convertString(const uint8_t* utf16le, char* out) {
    // Holds no terminator; `count` alone carries the length into the conversion.
    char16_t text[protocol::kStringUnits];
    size_t count = 0;
    // A completely filled field has no zero unit, so the bound is what ends the loop there.
    while (count < protocol::kStringUnits) {
        const char16_t c = protocol::readLe<uint16_t>(utf16le + 2 * count);
        if (c == 0) break;
        text[count++] = c;
    }
    char converted[16] = {};
    size_t n = platform::services().utf16ToOem(text, count, converted, 15);
    // Keeps the copy below within the 15 bytes of `out`, whatever count the conversion reports.
    if (n > 15) n = 15;
    // The terminator only where it fits.
    std::memcpy(out, converted, n);
    // "ABC" writes four bytes and leaves the rest of `out` as it was; a text of 15 bytes ends
    // without a terminator, so callers must bound their reads.
    if (n < 15) out[n] = '\0';
}

}  // namespace

// The pointer refers to static storage: it stays valid for the life of the library and must not be
// freed.
const char* deviceTag() { return kDeviceTag; }

int getTotalSectorCnt(DeviceHandle handle) {
    UDISK_CHECK_HANDLE(handle);
    return positiveResult(handle, Sub::GetTotalSectorCnt, L"cmdGetTotalSectorCnt failed\r\n",
                          L"cmdGetTotalSectorCnt sector count above 2^31-1\r\n");
}

// Sends the same query as getTotalSectorCnt, but returns the count apart from the status, so
// values above INT_MAX get through. The answer is still 32 bits wide, so `count` never exceeds
// 4294967295.
int getTotalSectorCount64(DeviceHandle handle, uint64_t* count) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(count, L"UdiskGetTotalSectorCount64 count is NULL\r\n");
    uint32_t value = 0;
    if (int result = readValue(handle, Sub::GetTotalSectorCnt, L"UdiskGetTotalSectorCount64 failed\r\n", value);
        result != UDISK_OK) {
        return result;
    }
    *count = value;
    return UDISK_OK;
}

int getLunIdx(DeviceHandle handle) {
    // No handle check of its own: the invalid handle fails the transfer.
    return positiveResult(handle, Sub::GetLunIdx, L"cmdGetLunIdx failed\r\n",
                          L"cmdGetLunIdx LUN index above 2^31-1\r\n");
}

// `id` must have room for protocol::kChipIdSize bytes; no length is passed, so this can't be
// checked here.
int getChipid(DeviceHandle handle, unsigned char* id) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(id, L"id buffer is NULL\r\n");
    uint8_t answer[protocol::kChipIdSize] = {};
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, sizeof answer, VendorCdb(Sub::GetChipid), answer),
                       L"cmdGetChipid IO_in_d failed\r\n");
    // Copied only after the transfer succeeded, so a failure leaves the caller's buffer untouched.
    std::memcpy(id, answer, sizeof answer);
    return UDISK_OK;
}

// Delivers protocol::kFirmwareVersionSize raw bytes and adds no terminator, so `version` is not
// necessarily a C string.
int getFirmwareVersion(DeviceHandle handle, unsigned char* version) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(version, kNoTrace);
    uint8_t answer[protocol::kFirmwareVersionSize] = {};
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, sizeof answer, VendorCdb(Sub::GetFirmwareVersion), answer),
                       L"cmdGetFirmwareVersion IO_in_d failed\r\n");
    std::memcpy(version, answer, sizeof answer);
    return UDISK_OK;
}

int getDevVidPidSn(DeviceHandle handle, unsigned short* vid, unsigned short* pid, unsigned char* sn) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_ARG(vid != nullptr && pid != nullptr && sn != nullptr, L"sn is NULL\r\n");
    // The answer holds the PID first, then the VID, the reverse of the parameter order: 34 12 78
    // 56 gives pid 0x1234 and vid 0x5678. setPidVidSn writes its block in the same order.
    uint8_t answer[protocol::kVidPidSnSize] = {};
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, sizeof answer, VendorCdb(Sub::GetDevVidPidSn), answer),
                       L"cmdGetDevVidPidSn IO_in_d failed\r\n");
    *pid = protocol::readLe<uint16_t>(answer);
    *vid = protocol::readLe<uint16_t>(answer + 2);
    // Copies the full fixed-size serial field without adding a terminator; `sn` must hold
    // protocol::kSerialSize bytes.
    std::memcpy(sn, answer + protocol::kSerialOffset, protocol::kSerialSize);
    return UDISK_OK;
}

// Both buffers need 15 bytes, and either may come back unterminated when its text fills them.
int getDevVenderProduct(DeviceHandle handle, char* vendor, char* product) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(vendor, L"uVender is NULL\r\n");
    UDISK_CHECK_PTR(product, L"uProduct is NULL\r\n");
    uint8_t answer[protocol::kStringBlockSize] = {};
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, sizeof answer, VendorCdb(Sub::GetDevVenderProduct), answer),
                       kNoTrace);
    // The block carries two fixed-size fields, vendor first; each is converted on its own, so a
    // short vendor text doesn't shift the product.
    convertString(answer, vendor);
    convertString(answer + protocol::kStringFieldSize, product);
    return UDISK_OK;
}

// The result is a status and not a boolean: UDISK_OK means the tag matches, UDISK_E_ANSWER that
// the device answered with another one.
int isQueltDev(DeviceHandle handle) {
    UDISK_CHECK_HANDLE(handle);
    // One byte more than the transfer asks for, reserved for the terminator that strcmp needs.
    uint8_t answer[protocol::kTagSize + 1] = {};
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, protocol::kTagSize, VendorCdb(Sub::IsQueltDev), answer),
                       L"cmdIsQueltDev IO_in_d failed\r\n");
    answer[protocol::kTagSize] = 0;
    return std::strcmp(reinterpret_cast<const char*>(answer), kDeviceTag) == 0 ? UDISK_OK : UDISK_E_ANSWER;
}

}  // namespace udisk::device
