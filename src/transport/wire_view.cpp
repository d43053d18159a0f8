// SPDX-License-Identifier: Apache-2.0
#include "transport/wire_view.h"

#include <atomic>
#include <cstring>

#include "platform/platform.h"
#include "protocol/protocol.h"

namespace udisk::transport::wire {
namespace {

// Keeps one process-wide receiver in an atomic pointer and turns a reported request into a
// UdiskWireRecord for it. setReceiver swaps the pointer and returns the previous one, so a caller
// can put it back. report loads it once, so a change from another thread cannot make it null
// between the check and the call.
std::atomic<WireReceiver> g_receiver{nullptr};

}  // namespace

WireReceiver setReceiver(WireReceiver receiver) { return g_receiver.exchange(receiver); }

bool active() { return g_receiver.load() != nullptr; }

void report(const char* exportName, const platform::ScsiRequest& request, bool delivered, uint32_t systemError,
            uint32_t microseconds) {
    const WireReceiver receiver = g_receiver.load();
    if (!receiver) return;
    UdiskWireRecord record{};
    record.size = sizeof record;
    record.exportName = exportName ? exportName : "";
    const size_t cdbLength = request.cdbLength < sizeof record.cdb ? request.cdbLength : sizeof record.cdb;
    std::memcpy(record.cdb, request.cdb, cdbLength);
    record.cdbLength = static_cast<int>(cdbLength);
    record.length = request.length;
    // The length is asked first: a request of 0 bytes is UDISK_WIRE_NONE whatever its direction
    // field holds.
    record.direction = request.length == 0                                ? UDISK_WIRE_NONE
                       : request.direction == protocol::Direction::ToHost ? UDISK_WIRE_IN
                                                                          : UDISK_WIRE_OUT;
    const auto sub = static_cast<protocol::Sub>(request.cdb[protocol::kSubByte]);
    // An answer is shown only when the device gave one (good status); what was sent, always.
    const bool answered = (delivered && request.scsiStatus == 0) || record.direction == UDISK_WIRE_OUT;
    // When data is withheld, data and dataShown keep their zero values while length still tells
    // the size.
    if (request.length > 0 && request.data && answered && protocol::dataMayBeShown(sub)) {
        record.data = request.data;
        record.dataShown = request.length;
    }
    record.delivered = delivered ? 1 : 0;
    record.systemError = delivered ? 0 : static_cast<int>(systemError);
    record.scsiStatus = delivered ? request.scsiStatus : -1;
    const size_t senseLength =
        delivered ? (request.senseReturned < sizeof record.sense ? request.senseReturned : sizeof record.sense) : 0;
    std::memcpy(record.sense, request.sense, senseLength);
    record.senseLength = static_cast<int>(senseLength);
    record.microseconds = microseconds;
    platform::Services& os = platform::services();
    const uint32_t error = os.lastError();
    // The record lives on this stack and its data points into the request's own buffer, so a
    // receiver must copy whatever it keeps.
    receiver(&record);
    os.setLastError(error);
}

}  // namespace udisk::transport::wire
