// SPDX-License-Identifier: Apache-2.0
// The wire view for those who debug (UdiskSetWireReceiver): every request a
// command sends, with its status, sense data and time, handed to the
// process-wide receiver; data only where it carries no secret.
#pragma once

#include <cstdint>

#include "udiskapi.h"

namespace udisk::platform {
struct ScsiRequest;
}

namespace udisk::transport::wire {

WireReceiver setReceiver(WireReceiver receiver);
bool active();

// Reports one request: `delivered` false when the system refused it with
// `systemError`. Leaves the thread's last system error as it found it.
void report(const char* exportName, const platform::ScsiRequest& request, bool delivered, uint32_t systemError,
            uint32_t microseconds);

}  // namespace udisk::transport::wire
