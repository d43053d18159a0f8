// SPDX-License-Identifier: Apache-2.0
#include "transport/transfer.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/unicode.h"
#include "platform/platform.h"
#include "transport/claim.h"
#include "transport/handles.h"
#include "transport/call_record.h"
#include "transport/trace.h"
#include "transport/wire_view.h"

namespace udisk::transport {
namespace {

struct PrimitiveTexts {
    const wchar_t* refused;
    const wchar_t* status;
    const wchar_t* sense;
};

constexpr PrimitiveTexts kInTexts{L"IO_in DeviceIoControl failed", L"IO_in ScsiStatus %d\r\n", L"IO_in sense%ls\r\n"};
constexpr PrimitiveTexts kInDirectTexts{L"IO_in_d DeviceIoControl failed", L"IO_in_d ScsiStatus %d\r\n",
                                        L"IO_in_d sense%ls\r\n"};
constexpr PrimitiveTexts kOutDirectTexts{L"IO_out_d DeviceIoControl failed", L"IO_out_d ScsiStatus %d\r\n",
                                         L"IO_out_d sense%ls\r\n"};

// The sense bytes the system returned with a refusal, in hex.
std::wstring senseHex(const platform::ScsiRequest& request) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    for (uint8_t i = 0; i < request.senseReturned && i < sizeof request.sense; ++i) {
        text += L' ';
        text += digits[request.sense[i] >> 4];
        text += digits[request.sense[i] & 15];
    }
    return text;
}

// Traces what the link noted about a refusal (which file of a virtual
// device, and why); the last note is the call record's detail.
void traceNotes() {
    for (const std::string& line : platform::takeNotes()) {
        trace(0, L"%ls\r\n", unicode::utf8ToWide(line).c_str());
        cause::detail(line);
    }
}

uint32_t microsecondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return elapsed.count() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed.count());
}

int run(DeviceHandle handle, platform::ScsiRequest& request, const PrimitiveTexts& texts) {
    if (isInvalid(handle)) return 0;  // nothing sent, nothing traced
    std::shared_ptr<platform::Link> link = lookup(handle);
    // The request waits while another thread or process holds the device for
    // an operation. A link that takes the device's lock for each request
    // holds it for the request's step alone, and tells when it waited in vain.
    std::optional<Claim> claim;
    if (!link || !link->claimsEachRequest()) {
        claim.emplace(link);
        if (!claim->held()) {
            cause::failedCdb(request.cdb, request.cdbLength);
            return 0;
        }
    }
    platform::takeNotes();  // nothing left over from a request that was not traced
    if (!link) {
        traceSystemError(0, texts.refused);
        cause::unknownHandle(texts.refused);
        cause::failedCdb(request.cdb, request.cdbLength);
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool delivered = link->execute(request);
    if (!delivered && request.deviceHeld) {
        // The step waited in vain for the device's lock: fail as a claim that timed out.
        platform::takeNotes();
        traceSystemError(0, L"device claim");
        cause::busy("");
        cause::failedCdb(request.cdb, request.cdbLength);
        return 0;
    }
    if (wire::active()) {
        const uint32_t error = delivered ? 0 : platform::services().lastError();
        wire::report(runningExport(), request, delivered, error, microsecondsSince(start));
    }
    if (!delivered) {
        traceSystemError(0, texts.refused);
        cause::failedCdb(request.cdb, request.cdbLength);
        traceNotes();
        return 0;
    }
    if (request.scsiStatus != 0) {
        trace(0, texts.status, static_cast<int>(request.scsiStatus));
        if (request.senseReturned > 0) trace(0, texts.sense, senseHex(request).c_str());
        cause::deviceStatus(texts.status, request);
        cause::failedCdb(request.cdb, request.cdbLength);
        traceNotes();
        return 0;
    }
    cause::transferDone();
    return 1;
}

platform::ScsiRequest makeRequest(const VendorCdb& cdb, protocol::Direction direction, bool buffered, uint8_t* data,
                                  uint32_t length) {
    platform::ScsiRequest request;
    std::memcpy(request.cdb, cdb.bytes, sizeof request.cdb);
    request.cdbLength = protocol::kCdbLength;
    request.direction = direction;
    request.buffered = buffered;
    request.data = data;
    request.length = length;
    request.timeoutSeconds = buffered ? kBufferedTimeout : kDirectTimeout;
    request.targetId = kTargetId;
    request.senseLength = kSenseLength;
    return request;
}

}  // namespace

int IO_in(uint32_t length, DeviceHandle handle, const VendorCdb& cdb, uint8_t* answer) {
    if (length > kBufferedDataArea || (length > 0 && answer == nullptr)) return 0;
    // The device answers at most `length` bytes of the area, and only those
    // are copied out: only they are cleared.
    uint8_t area[kBufferedDataArea];
    std::memset(area, 0, length);
    platform::ScsiRequest request = makeRequest(cdb, protocol::Direction::ToHost, true, area, length);
    if (!run(handle, request, kInTexts)) return 0;
    if (length > 0) std::memcpy(answer, area, length);
    return 1;
}

int IO_in_d(DeviceHandle handle, uint32_t length, const VendorCdb& cdb, uint8_t* data) {
    platform::ScsiRequest request = makeRequest(cdb, protocol::Direction::ToHost, false, data, length);
    return run(handle, request, kInDirectTexts);
}

int IO_out_d(DeviceHandle handle, uint32_t length, const VendorCdb& cdb, const uint8_t* data) {
    // The request is only read from for an outgoing transfer.
    platform::ScsiRequest request =
        makeRequest(cdb, protocol::Direction::ToDevice, false, const_cast<uint8_t*>(data), length);
    return run(handle, request, kOutDirectTexts);
}

bool flush(DeviceHandle handle) {
    std::shared_ptr<platform::Link> link = isInvalid(handle) ? nullptr : lookup(handle);
    const Claim claim(link);
    if (!claim.held()) return false;
    platform::takeNotes();
    if (link && link->flush()) return true;
    traceNotes();
    return false;
}

bool updateDiskProperties(DeviceHandle handle) {
    std::shared_ptr<platform::Link> link = isInvalid(handle) ? nullptr : lookup(handle);
    const Claim claim(link);
    if (!claim.held()) return false;
    platform::takeNotes();
    if (link && link->disk(platform::DiskRequest::UpdateProperties)) return true;
    traceNotes();
    return false;
}

}  // namespace udisk::transport
