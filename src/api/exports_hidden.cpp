// SPDX-License-Identifier: Apache-2.0
// Exports: hidden partition I/O, update brackets, add and cut counters.
#include "api/guard.h"
#include "hidden/counters.h"
#include "hidden/hidden_io.h"

using udisk::api::guarded;
namespace hidden = udisk::hidden;

extern "C" {

// Carries hidden-area reads and writes, the update bracket and the add and cut counters from the C
// interface into the hidden:: functions. Each export wraps one call in a lambda for guarded, which
// runs it before returning, so capturing the parameters by reference is sound. The int that comes
// back is the hidden:: result, or kInternalFailure if an exception was caught. Arguments pass
// through unchecked, so rules on ranges and pointers belong to the hidden:: functions.
UDISK_API int UDISK_CALL cmdHiddenPartWr(DeviceHandle handle, unsigned int address, unsigned char* buffer,
                                         unsigned int length) {
    return guarded(__func__, [&] { return hidden::hiddenPartWr(handle, address, buffer, length); });
}

UDISK_API int UDISK_CALL cmdHiddenPartRd(DeviceHandle handle, unsigned int address, unsigned char* buffer,
                                         unsigned int length) {
    return guarded(__func__, [&] { return hidden::hiddenPartRd(handle, address, buffer, length); });
}

// Takes the same arguments as cmdHiddenPartRd but ends in a different hidden:: function, so a
// change to one read path does not carry over to the other.
UDISK_API int UDISK_CALL cmdHiddenPartRd_OOB(DeviceHandle handle, unsigned int address, unsigned char* buffer,
                                             unsigned int length) {
    return guarded(__func__, [&] { return hidden::hiddenPartRdOob(handle, address, buffer, length); });
}

UDISK_API int UDISK_CALL cmdLimitedHiddenPartWr(DeviceHandle handle, unsigned int address, unsigned char* buffer,
                                                unsigned int length) {
    return guarded(__func__, [&] { return hidden::limitedHiddenPartWr(handle, address, buffer, length); });
}

UDISK_API int UDISK_CALL cmdLimitedHiddenPartRead(DeviceHandle handle, unsigned int address, unsigned char* buffer,
                                                  unsigned int length) {
    return guarded(__func__, [&] { return hidden::limitedHiddenPartRead(handle, address, buffer, length); });
}

// No wrapper here tracks whether a bracket is open. Pairing this call with cmdEndUpdateData on the
// same handle is left to the caller and to hidden::.
UDISK_API int UDISK_CALL cmdBeginUpdateData(DeviceHandle handle) {
    return guarded(__func__, [&] { return hidden::beginUpdateData(handle); });
}

UDISK_API int UDISK_CALL cmdEndUpdateData(DeviceHandle handle) {
    return guarded(__func__, [&] { return hidden::endUpdateData(handle); });
}

// The value goes in by pointer here, as it does in cmdSetDataCut, whereas the two cmdSetInitial
// exports take it by value.
UDISK_API int UDISK_CALL cmdSetDataAdd(DeviceHandle handle, unsigned int slot, unsigned int* value) {
    return guarded(__func__, [&] { return hidden::setDataAdd(handle, slot, value); });
}

UDISK_API int UDISK_CALL cmdGetDataAdd(DeviceHandle handle, unsigned int slot, unsigned int* value) {
    return guarded(__func__, [&] { return hidden::getDataAdd(handle, slot, value); });
}

UDISK_API int UDISK_CALL cmdSetDataCut(DeviceHandle handle, unsigned int slot, unsigned int* value) {
    return guarded(__func__, [&] { return hidden::setDataCut(handle, slot, value); });
}

UDISK_API int UDISK_CALL cmdGetDataCut(DeviceHandle handle, unsigned int slot, unsigned int* value) {
    return guarded(__func__, [&] { return hidden::getDataCut(handle, slot, value); });
}

// Passing value by copy means there is no pointer through which a result could come back; the
// caller learns the outcome from the int alone.
UDISK_API int UDISK_CALL cmdSetInitialAdd(DeviceHandle handle, unsigned int slot, unsigned int value) {
    return guarded(__func__, [&] { return hidden::setInitialAdd(handle, slot, value); });
}

UDISK_API int UDISK_CALL cmdSetInitialCut(DeviceHandle handle, unsigned int slot, unsigned int value) {
    return guarded(__func__, [&] { return hidden::setInitialCut(handle, slot, value); });
}

}  // extern "C"
