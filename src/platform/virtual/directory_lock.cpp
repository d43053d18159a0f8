// SPDX-License-Identifier: Apache-2.0
#include "platform/virtual/directory_lock.h"

#include <map>
#include <mutex>

namespace udisk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What tells the threads apart: the address of a variable each has of its own.
uintptr_t threadToken() {
    static thread_local char token;
    return reinterpret_cast<uintptr_t>(&token);
}

}  // namespace

DirectoryLock::DirectoryLock(std::string key, std::unique_ptr<SharedLockFile> file)
    : key_(std::move(key)), file_(std::move(file)) {}

bool DirectoryLock::acquire(uint32_t milliseconds) {
    const uintptr_t self = threadToken();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;  // held already: nothing to ask for
        return true;
    }
    beforeLocking();
    bool ownerDied = false, busy = false;
    // Free, it is taken without a look at the time.
    if (!file_->tryLock(busy, ownerDied)) {
        if (!busy) return false;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        if (!file_->lock(&deadline, ownerDied)) return false;
    }
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    if (ownerDied) {
        // The holder died in the middle of a step: what it saved may not
        // have been announced. A new generation makes every handle read
        // the state again.
        SharedState& state = file_->shared();
        ++state.generation;
        ++state.takeovers;
    }
    return true;
}

void DirectoryLock::unlock() {
    if (owner_.load(std::memory_order_relaxed) != threadToken() || --depth_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    file_->unlock();
}

std::shared_ptr<DirectoryLock> directoryLock(const std::string& key,
                                             const std::function<std::shared_ptr<DirectoryLock>()>& make) {
    static std::mutex* mutex = new std::mutex;  // outlive every static destructor
    static auto* locks = new std::map<std::string, std::weak_ptr<DirectoryLock>>;
    std::lock_guard<std::mutex> guard(*mutex);
    for (auto it = locks->begin(); it != locks->end();) {
        it = it->second.expired() ? locks->erase(it) : std::next(it);
    }
    if (std::shared_ptr<DirectoryLock> known = (*locks)[key].lock()) return known;
    std::shared_ptr<DirectoryLock> made = make();
    if (made) (*locks)[key] = made;
    return made;
}

}  // namespace udisk::platform
