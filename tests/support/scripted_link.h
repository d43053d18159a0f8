// SPDX-License-Identifier: Apache-2.0
// A link that records every request and answers from a script: the wire
// view of a command, and device answers no real firmware would give.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "udiskapi.h"

namespace udisk::test {

struct Sent {
    uint8_t cdb[16];
    protocol::Direction direction;
    bool buffered;
    uint32_t length;
    uint32_t timeoutSeconds;
    uint8_t targetId;
    uint8_t senseLength;
    std::vector<uint8_t> data;  // what the host sent (out) or the answer given (in)

    uint8_t sub() const { return cdb[1]; }
};

struct Reply {
    std::vector<uint8_t> data;  // answer bytes for a transfer from the device
    uint8_t status = 0;         // SCSI status
    bool refused = false;       // system refusal
    uint32_t error = 5;         // its system error code
};

class ScriptedLink : public platform::Link {
public:
    struct Record {
        std::vector<Sent> sent;
        std::deque<Reply> replies;  // used in order; when empty, `fallback` answers
        std::function<Reply(const Sent&)> fallback;
        int flushes = 0;
        int diskRequests = 0;
        bool diskFails = false;
        uint32_t diskError = 5;      // the system error of a failing disk request
        std::vector<uint8_t> sense;  // sense data returned with every non-zero status
        bool closeFails = false;
        bool closed = false;
    };

    explicit ScriptedLink(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    bool execute(platform::ScsiRequest& request) override;
    bool flush() override {
        ++record_->flushes;
        return true;
    }
    bool disk(platform::DiskRequest) override;
    bool close() override {
        record_->closed = true;
        return !record_->closeFails;
    }

private:
    std::shared_ptr<Record> record_;
};

// Registers a scripted link and returns its handle and record.
struct Scripted {
    DeviceHandle handle;
    std::shared_ptr<ScriptedLink::Record> record;

    Reply& reply(std::vector<uint8_t> data = {}, uint8_t status = 0) {
        record->replies.push_back(Reply{std::move(data), status, false, 5});
        return record->replies.back();
    }
    Reply& refuse(uint32_t error = 5) {
        record->replies.push_back(Reply{{}, 0, true, error});
        return record->replies.back();
    }
    const std::vector<Sent>& sent() const { return record->sent; }
};
Scripted openScripted();

}  // namespace udisk::test
