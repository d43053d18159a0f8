// SPDX-License-Identifier: Apache-2.0
// Stops of the volume flows on request: a caller that opted in (arm) may ask
// a running flow to stop (request), from a signal handler too; the flow
// stops at the next boundary between its steps, restores what it switched
// and returns UDISK_E_CANCELLED. A caller that never opts in gets the flows'
// documented results.
#pragma once

namespace udisk::partition::stop {

// Opts in, forgetting an earlier request. From now on the flows honour
// requests and run their helper programs outside the caller's terminal
// process group.
void arm();
// Opts out and forgets a request.
void disarm();
// Asks the running flow, or the next one, to stop; no effect unless armed.
// Only a lock-free store: safe in a signal handler.
void request();

bool armed();
bool requested();

}  // namespace udisk::partition::stop
