// SPDX-License-Identifier: Apache-2.0
#include "hidden/hidden_io.h"

#include "transport/checks.h"
#include "transport/handles.h"
#include "transport/transfer.h"

namespace udisk::hidden {

using protocol::Direction;
using protocol::Sub;
using transport::VendorCdb;

namespace {

struct TransferKind {
    const wchar_t* name;  // the command's name, for the address refusal
    Sub sub;
    uint16_t mark;  // bytes 2-3: write, read, or the limited partition
    Direction direction;
    const wchar_t* retrySuccess;  // traced when a retry succeeded, or kNoTrace
    const wchar_t* exhausted;     // traced when every attempt failed, or kNoTrace
    bool wholeSectors;            // the length must be a whole number of sectors (not so for spare records)
};

constexpr TransferKind kHiddenWrite{
    L"cmdHiddenPartWr", Sub::HiddenPart, protocol::kHiddenWrite, Direction::ToDevice, kNoTrace, kNoTrace, true};
constexpr TransferKind kHiddenRead{L"cmdHiddenPartRd",
                                   Sub::HiddenPart,
                                   protocol::kHiddenRead,
                                   Direction::ToHost,
                                   L"cmdHiddenPartRd IO_in_d success\r\n",
                                   L"cmdHiddenPartRd IO_in_d failed\r\n",
                                   true};
constexpr TransferKind kHiddenReadOob{
    L"cmdHiddenPartRd_OOB", Sub::HiddenPartRdOOB, protocol::kHiddenRead, Direction::ToHost, kNoTrace, kNoTrace, false};
constexpr TransferKind kLimitedWrite{L"cmdLimitedHiddenPartWr",
                                     Sub::LimitedHiddenPartWr,
                                     protocol::kLimitedHidden,
                                     Direction::ToDevice,
                                     kNoTrace,
                                     L"cmdLimitedHiddenPartWr IO_out_d failed\r\n",
                                     true};
constexpr TransferKind kLimitedRead{L"cmdLimitedHiddenPartRead",
                                    Sub::LimitedHiddenPartRead,
                                    protocol::kLimitedHidden,
                                    Direction::ToHost,
                                    kNoTrace,
                                    L"cmdLimitedHiddenPartRead IO_in_d failed\r\n",
                                    true};

int transfer(const TransferKind& kind, DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_ARG(buffer != nullptr && length != 0, L"data buf is NULL\r\n");
    // The device moves whole sectors and refuses any other length; refused
    // here at once rather than after a second of retries.
    if (kind.wholeSectors && length % protocol::kSectorSize != 0) {
        trace(0, L"%ls length %u is not a whole number of 512-byte sectors\r\n", kind.name, length);
        return UDISK_E_ARGUMENT;
    }
    // Doubling such an address would wrap and reach another sector.
    if (address >= kFirstUnaddressable) {
        trace(0, L"%ls address out of range\r\n", kind.name);
        return UDISK_E_ARGUMENT;
    }
    UDISK_CLAIM(handle);  // the attempts of one transfer
    const VendorCdb cdb = VendorCdb(kind.sub).value16(kind.mark).value32(address * 2);
    auto attempt = [&] {
        return kind.direction == Direction::ToDevice ? transport::IO_out_d(handle, length, cdb, buffer)
                                                     : transport::IO_in_d(handle, length, cdb, buffer);
    };
    if (attempt()) return UDISK_OK;
    for (int retry = 1; retry <= kTransferRetries; ++retry) {
        transport::sleepFor(handle, kRetrySleepMs);
        if (attempt()) {
            traceLine(kind.retrySuccess);
            return UDISK_OK;
        }
    }
    traceLine(kind.exhausted);
    return UDISK_E_TRANSFER;
}

// The brackets check no handle of their own: an invalid one fails the transfer.
int bracket(DeviceHandle handle, Sub sub, const wchar_t* failure) {
    UDISK_TRY_TRANSFER(transport::IO_in(0, handle, VendorCdb(sub), nullptr), failure);
    return UDISK_OK;
}

}  // namespace

int hiddenPartWr(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length) {
    return transfer(kHiddenWrite, handle, address, buffer, length);
}

int hiddenPartRd(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length) {
    return transfer(kHiddenRead, handle, address, buffer, length);
}

int hiddenPartRdOob(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length) {
    return transfer(kHiddenReadOob, handle, address, buffer, length);
}

int limitedHiddenPartWr(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length) {
    return transfer(kLimitedWrite, handle, address, buffer, length);
}

int limitedHiddenPartRead(DeviceHandle handle, uint32_t address, unsigned char* buffer, uint32_t length) {
    return transfer(kLimitedRead, handle, address, buffer, length);
}

int beginUpdateData(DeviceHandle handle) {
    return bracket(handle, Sub::BeginUpdateData, L"cmdBeginUpdateData failed\r\n");
}

int endUpdateData(DeviceHandle handle) { return bracket(handle, Sub::EndUpdateData, L"cmdEndUpdateData failed\r\n"); }

}  // namespace udisk::hidden
