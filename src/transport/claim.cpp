// SPDX-License-Identifier: Apache-2.0
#include "transport/claim.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/unicode.h"
#include "transport/call_record.h"
#include "transport/handles.h"
#include "transport/trace.h"

namespace udisk::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The claims of the process, one entry per device while it is held or awaited.
struct Claims {
    struct Entry {
        std::thread::id owner;
        int depth = 0;                               // the owner's claims of the device, nested
        int waiters = 0;                             // threads waiting for it
        std::shared_ptr<platform::DeviceLock> lock;  // the device's lock, while it is held
    };
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, Entry> entries;

    void forget(const std::string& key) {
        auto it = entries.find(key);
        if (it != entries.end() && it->second.depth == 0 && it->second.waiters == 0) entries.erase(it);
    }
};

Claims& claims() {
    static Claims* instance = new Claims;  // outlives every static destructor
    return *instance;
}

// What the lock had to say (a missing lock directory, a file it could not open).
void traceNotes() {
    for (const std::string& line : platform::takeNotes()) trace(0, L"%ls\r\n", unicode::utf8ToWide(line).c_str());
}

}  // namespace

Claim::Claim(DeviceHandle handle, uint32_t timeoutMs) {
    std::shared_ptr<platform::Link> link;
    if (!isInvalid(handle)) {
        const uint32_t error = platform::services().lastError();
        link = lookup(handle);
        platform::services().setLastError(error);  // an unknown handle is the command's to report
    }
    take(link, timeoutMs);
}

Claim::Claim(const std::shared_ptr<platform::Link>& link, uint32_t timeoutMs) { take(link, timeoutMs); }

void Claim::take(const std::shared_ptr<platform::Link>& link, uint32_t timeoutMs) {
    held_ = true;
    std::shared_ptr<platform::DeviceLock> lock = link ? link->deviceLock() : nullptr;
    if (!lock) return;
    platform::Services& os = platform::services();
    if (lock->nests()) {
        // The lock keeps track of its holder and of the process's other threads itself.
        if (!lock->acquire(timeoutMs)) {
            const uint32_t error = os.lastError();
            held_ = false;
            traceSystemError(0, L"device claim");
            if (error == os.timedOutError()) cause::busy("");
            return;
        }
        nested_ = std::move(lock);
        return;
    }
    Claims& all = claims();
    const std::thread::id self = std::this_thread::get_id();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> guard(all.mutex);
    Claims::Entry& entry = all.entries[lock->key()];  // map entries stay where they are
    if (entry.depth > 0 && entry.owner == self) {
        ++entry.depth;
        key_ = lock->key();
        return;
    }
    // Another thread of this process first, then other processes.
    ++entry.waiters;
    const bool free = all.released.wait_until(guard, deadline, [&] { return entry.depth == 0; });
    --entry.waiters;
    if (!free) {
        all.forget(lock->key());
        guard.unlock();
        held_ = false;
        os.setLastError(os.timedOutError());
        traceSystemError(0, L"device claim");
        cause::busy("");
        return;
    }
    entry.owner = self;
    entry.depth = 1;
    guard.unlock();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    platform::takeNotes();
    const bool taken = lock->acquire(left > 0 ? static_cast<uint32_t>(left) : 0);
    const uint32_t error = os.lastError();
    traceNotes();
    guard.lock();
    if (!taken) {
        entry.depth = 0;
        entry.owner = {};
        all.released.notify_all();
        all.forget(lock->key());
        guard.unlock();
        held_ = false;
        os.setLastError(error);
        traceSystemError(0, L"device claim");
        if (error == os.timedOutError()) cause::busy("");
        return;
    }
    entry.lock = std::move(lock);
    key_ = entry.lock->key();
}

Claim::~Claim() {
    if (nested_) nested_->release();
    if (key_.empty()) return;
    Claims& all = claims();
    std::lock_guard<std::mutex> guard(all.mutex);
    auto it = all.entries.find(key_);
    if (it == all.entries.end() || --it->second.depth > 0) return;
    if (it->second.lock) it->second.lock->release();
    it->second.lock.reset();
    it->second.owner = {};
    if (it->second.waiters > 0) all.released.notify_all();
    all.forget(key_);
}

}  // namespace udisk::transport
