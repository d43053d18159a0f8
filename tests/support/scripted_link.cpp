// SPDX-License-Identifier: Apache-2.0
#include "support/scripted_link.h"

#include "transport/handles.h"

namespace udisk::test {

// Answers SCSI requests from a script and records them, while disk requests are only counted and
// pass or fail by a flag. A reply comes from the queue first, then from the fallback, and
// otherwise is a default one: success without data. The test and the registered link share one
// record, so replies can be queued and requests read while the link is in use.
bool ScriptedLink::execute(platform::ScsiRequest& request) {
    Sent sent;
    std::memcpy(sent.cdb, request.cdb, sizeof sent.cdb);
    sent.direction = request.direction;
    sent.buffered = request.buffered;
    sent.length = request.length;
    sent.timeoutSeconds = request.timeoutSeconds;
    sent.targetId = request.targetId;
    sent.senseLength = request.senseLength;
    if (request.direction == protocol::Direction::ToDevice && request.data) {
        sent.data.assign(request.data, request.data + request.length);
    }
    Reply reply;
    if (!record_->replies.empty()) {
        reply = record_->replies.front();
        record_->replies.pop_front();
    } else if (record_->fallback) {
        reply = record_->fallback(sent);
    }
    // A refused request is still recorded, but its buffer and status stay untouched.
    if (reply.refused) {
        record_->sent.push_back(sent);
        platform::services().setLastError(reply.error);
        return false;
    }
    if (request.direction == protocol::Direction::ToHost && request.data) {
        // The shorter length wins: a 4-byte reply to a 16-byte request leaves the last 12 bytes as
        // the caller had them, and the record takes all 16.
        size_t n = reply.data.size() < request.length ? reply.data.size() : request.length;
        if (n > 0) std::memcpy(request.data, reply.data.data(), n);
        sent.data.assign(request.data, request.data + request.length);
    }
    request.scsiStatus = reply.status;
    if (reply.status != 0 && !record_->sense.empty()) {
        const size_t n = record_->sense.size() < sizeof request.sense ? record_->sense.size() : sizeof request.sense;
        std::memcpy(request.sense, record_->sense.data(), n);
        request.senseReturned = static_cast<uint8_t>(n);
    }
    record_->sent.push_back(sent);
    return true;
}

bool ScriptedLink::disk(platform::DiskRequest) {
    ++record_->diskRequests;
    if (record_->diskFails) platform::services().setLastError(record_->diskError);
    return !record_->diskFails;
}

Scripted openScripted() {
    auto record = std::make_shared<ScriptedLink::Record>();
    DeviceHandle handle = transport::registerLink(std::make_unique<ScriptedLink>(record));
    return Scripted{handle, record};
}

}  // namespace udisk::test
