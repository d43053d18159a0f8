// SPDX-License-Identifier: Apache-2.0
// Argument and transfer checks shared by the commands. Each macro is one line
// at the call site: it tests, traces the command's own text and returns the
// result code from the calling command.
#pragma once

#include "transport/call_record.h"
#include "transport/claim.h"
#include "transport/handles.h"
#include "transport/trace.h"

namespace udisk {

// For a check whose failure the command does not trace itself (a failed
// transfer is then reported by the primitive's own line only).
inline constexpr const wchar_t* kNoTrace = nullptr;

// True (after tracing "INVALID device HANDLE \r\n") when the handle is the invalid value.
inline bool rejectInvalidHandle(DeviceHandle handle) {
    if (!transport::isInvalid(handle)) return false;
    trace(0, L"INVALID device HANDLE \r\n");
    return true;
}

// Traces `text` as it stands, unless it is kNoTrace.
inline void traceLine(const wchar_t* text) {
    if (text != kNoTrace) trace(0, text);
}

}  // namespace udisk

// Returns UDISK_E_HANDLE (traced "INVALID device HANDLE \r\n") for the invalid handle.
#define UDISK_CHECK_HANDLE(handle)                                       \
    do {                                                                 \
        if (::udisk::rejectInvalidHandle(handle)) return UDISK_E_HANDLE; \
    } while (0)

// Returns UDISK_E_ARGUMENT, after tracing `text`, unless `condition` holds.
#define UDISK_CHECK_ARG(condition, text)               \
    do {                                               \
        if (!(condition)) {                            \
            ::udisk::traceLine(text);                  \
            ::udisk::transport::cause::argument(text); \
            return UDISK_E_ARGUMENT;                   \
        }                                              \
    } while (0)

// Returns UDISK_E_ARGUMENT, after tracing `text`, when `pointer` is null.
#define UDISK_CHECK_PTR(pointer, text) UDISK_CHECK_ARG((pointer) != nullptr, text)

// Claims the device behind `handle` until the calling command returns (its
// requests are one operation that no other thread or process interleaves
// with); returns UDISK_E_TRANSFER, traced, when the claim cannot be had.
#define UDISK_CLAIM(handle)                              \
    const ::udisk::transport::Claim udiskClaim_(handle); \
    if (!udiskClaim_.held()) return UDISK_E_TRANSFER

// Runs a transfer primitive; when it fails (0), traces `text` and returns UDISK_E_TRANSFER.
#define UDISK_TRY_TRANSFER(transfer, text) \
    do {                                   \
        if (!(transfer)) {                 \
            ::udisk::traceLine(text);      \
            return UDISK_E_TRANSFER;       \
        }                                  \
    } while (0)
