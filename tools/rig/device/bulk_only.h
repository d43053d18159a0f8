// SPDX-License-Identifier: Apache-2.0
// The USB side of the rig's device: a mass-storage function with the
// bulk-only transport, served from user space through FunctionFS. It moves
// command blocks, data phases and status blocks; what the commands mean is
// the units' business (units.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace udisk::rig {

// One command block wrapper as the host sent it.
struct CommandBlock {
    uint32_t tag = 0;
    uint32_t length = 0;  // the data phase the host expects, in bytes
    bool toHost = false;  // direction of that data phase
    uint8_t lun = 0;
    uint8_t cdbLength = 0;
    uint8_t cdb[16] = {};
};

class BulkOnly {
public:
    // Opens the FunctionFS instance mounted at `directory`, writes the
    // interface's descriptors and strings, and answers its control requests
    // (GET MAX LUN with `maxLun`) on a thread of its own. Throws on failure.
    BulkOnly(const std::string& directory, uint8_t maxLun);
    ~BulkOnly();
    BulkOnly(const BulkOnly&) = delete;
    BulkOnly& operator=(const BulkOnly&) = delete;

    // Waits for the next valid command block; false once the function is
    // gone (the gadget was unbound).
    bool next(CommandBlock& block);
    // Data phases: exactly `count` bytes; false once the function is gone.
    bool receive(uint8_t* data, size_t count);
    bool send(const uint8_t* data, size_t count);
    // The command status wrapper: 0 passed, 1 failed.
    bool status(uint32_t tag, uint32_t residue, uint8_t status);

private:
    void control();

    // A transfer interrupted (EINTR) goes on unless the function is gone.
    bool goOn() const { return !gone_; }

    int ep0_ = -1, in_ = -1, out_ = -1;
    uint8_t maxLun_;
    pthread_t serving_;  // the thread that moves the data, woken when the function goes
    std::thread control_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> gone_{false};
};

}  // namespace udisk::rig
