// SPDX-License-Identifier: Apache-2.0
#include "hidden/counters.h"

#include "transport/checks.h"
#include "transport/transfer.h"

namespace udisk::hidden {

using protocol::Sub;
using transport::VendorCdb;

namespace {

// Handle, slot and (where there is one) value pointer, in that order.
int checkArguments(DeviceHandle handle, unsigned int slot, bool hasPointer, const unsigned int* value) {
    UDISK_CHECK_HANDLE(handle);
    // The slot is unsigned, so this one comparison is the whole range check; a negative number
    // converted by the caller arrives as a huge slot and is refused.
    UDISK_CHECK_ARG(slot <= kLastCounterSlot, L"flag \r\n");
    // setInitial takes its value by copy and passes hasPointer as false, so its null placeholder
    // is accepted here.
    UDISK_CHECK_ARG(!hasPointer || value != nullptr, L"buf is NULL \r\n");
    return UDISK_OK;
}

// The cast keeps only the low byte of the slot, so callers run checkArguments first; unchecked,
// slot 256 would select slot 0.
VendorCdb slotCdb(Sub sub, unsigned int slot) {
    return VendorCdb(sub).byte(protocol::kSelectorByte, static_cast<uint8_t>(slot));
}

int readCounter(DeviceHandle handle, Sub sub, unsigned int slot, unsigned int* value, const wchar_t* failure) {
    if (int code = checkArguments(handle, slot, true, value)) return code;
    uint8_t answer[protocol::kValueSize] = {};
    // The answer lands in a local buffer, so a failed transfer returns with the caller's value
    // untouched.
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, sizeof answer, slotCdb(sub, slot), answer), failure);
    *value = protocol::readLe<uint32_t>(answer);
    return UDISK_OK;
}

// Checks value but never fills it: a null pointer is refused before the device steps, and the
// caller fetches the new count with a separate read.
int stepCounter(DeviceHandle handle, Sub sub, unsigned int slot, unsigned int* value, const wchar_t* failure) {
    if (int code = checkArguments(handle, slot, true, value)) return code;
    UDISK_TRY_TRANSFER(transport::IO_in(0, handle, slotCdb(sub, slot), nullptr), failure);
    return UDISK_OK;
}

int setInitial(DeviceHandle handle, Sub sub, unsigned int slot, unsigned int value, const wchar_t* failure) {
    if (int code = checkArguments(handle, slot, false, nullptr)) return code;
    // Lowest byte first, matching the readLe in readCounter: 0x01020304 goes out as 04 03 02 01.
    const uint8_t data[protocol::kValueSize] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    UDISK_TRY_TRANSFER(transport::IO_out_d(handle, sizeof data, slotCdb(sub, slot), data), failure);
    return UDISK_OK;
}

}  // namespace

int getDataAdd(DeviceHandle handle, unsigned int slot, unsigned int* value) {
    return readCounter(handle, Sub::GetDataAdd, slot, value, L"cmdGetDataAdd IO_in_d failed\r\n");
}

int getDataCut(DeviceHandle handle, unsigned int slot, unsigned int* value) {
    // A failed read leaves no trace line here, so the return code is the only sign of it.
    return readCounter(handle, Sub::GetDataCut, slot, value, kNoTrace);
}

int setDataAdd(DeviceHandle handle, unsigned int slot, unsigned int* value) {
    // An error from the read below comes after the step has succeeded, so calling again steps the
    // counter a second time.
    if (int code = stepCounter(handle, Sub::SetDataAdd, slot, value, L"cmdSetDataAdd IO_in failed\r\n")) return code;
    return getDataAdd(handle, slot, value);
}

int setDataCut(DeviceHandle handle, unsigned int slot, unsigned int* value) {
    if (int code = stepCounter(handle, Sub::SetDataCut, slot, value, L"cmdSetDataCut IO_in failed\r\n")) return code;
    return getDataCut(handle, slot, value);
}

int setInitialAdd(DeviceHandle handle, unsigned int slot, unsigned int value) {
    return setInitial(handle, Sub::SetInitialAdd, slot, value, L"cmdSetInitialAdd IO_out_d failed\r\n");
}

int setInitialCut(DeviceHandle handle, unsigned int slot, unsigned int value) {
    return setInitial(handle, Sub::SetInitialCut, slot, value, L"cmdSetInitialCut IO_out_d failed\r\n");
}

}  // namespace udisk::hidden
