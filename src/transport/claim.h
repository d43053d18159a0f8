// SPDX-License-Identifier: Apache-2.0
// The claim of a device for an operation made of several requests (a
// password command and its status query, an image write, a transfer with its
// retries, the volume flows, the SM2 exchanges): while a thread holds it, no
// request of another thread or process reaches the device, so none lands
// between the operation's requests. Every single request takes the claim of
// its device for its own length unless its thread holds it already, so
// requests of other processes wait for an operation to end (a link whose
// requests take the device's lock themselves, a virtual device's, does that
// for each request's step, waiting and failing as a claim).
//
// Within a process the claim is one per device (keyed by the device, not by
// the handle or path that named it), held by one thread, and nests: an
// operation may call commands that claim the device themselves. Across
// processes it is the device's lock (platform::DeviceLock): an flock under
// /run/lock for a real device on Linux, a named mutex on Windows, a virtual
// device's device.lock (which its steps then share, and which nests and
// keeps the process's other threads out by itself). It is taken with a
// time-out and let go on every path; an owner that dies lets go with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "udiskapi.h"

namespace udisk::transport {

// How long a request waits for a device that another operation holds.
constexpr uint32_t kClaimTimeoutMs = platform::kDeviceWaitMs;

class Claim {
public:
    // Claims the device behind `handle` (nothing to claim for an invalid or
    // unknown handle, or a link without a lock: held() is then true).
    explicit Claim(DeviceHandle handle, uint32_t timeoutMs = kClaimTimeoutMs);
    explicit Claim(const std::shared_ptr<platform::Link>& link, uint32_t timeoutMs = kClaimTimeoutMs);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // False when the claim could not be had in time or the lock was refused:
    // traced ("device claim failed with error N: ..."), the last system error
    // set; the operation then ends as a refused transfer.
    bool held() const { return held_; }

private:
    void take(const std::shared_ptr<platform::Link>& link, uint32_t timeoutMs);

    std::string key_;                               // empty: nothing to give back
    std::shared_ptr<platform::DeviceLock> nested_;  // a lock that nests itself, while held
    bool held_ = false;
};

}  // namespace udisk::transport
