// SPDX-License-Identifier: Apache-2.0
#include "partition/stop.h"

#include <atomic>

namespace udisk::partition::stop {
namespace {

// Keeps the opt-in and the request as two bits of one atomic: a request made while disarmed leaves
// 2, which arm() overwrites with 1 and so forgets.
constexpr int kArmed = 1;
constexpr int kRequested = 2;
std::atomic<int> g_state{0};
static_assert(std::atomic<int>::is_always_lock_free, "a stop request must be safe in a signal handler");

}  // namespace

void arm() { g_state.store(kArmed); }
void disarm() { g_state.store(0); }
void request() { g_state.fetch_or(kRequested); }

bool armed() { return (g_state.load() & kArmed) != 0; }
bool requested() { return g_state.load() == (kArmed | kRequested); }

}  // namespace udisk::partition::stop
