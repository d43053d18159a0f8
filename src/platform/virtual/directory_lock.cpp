#include "platform/virtual/directory_lock.h"

#include <algorithm>
#include <map>

namespace udisk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The longest pause between two tries of a lock another process holds.
constexpr auto kLongestPause = std::chrono::milliseconds(16);

}  // namespace

bool DirectoryLock::enter(const Clock::time_point* deadline, bool& got) {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    got = true;
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return false;  // held already: nothing to ask the system
    }
    const auto free = [this] { return depth_ == 0; };
    ++waiters_;
    if (deadline) {
        got = freed_.wait_until(guard, *deadline, free);
    } else {
        freed_.wait(guard, free);
    }
    --waiters_;
    if (!got) return false;
    owner_ = self;
    depth_ = 1;
    return true;
}

void DirectoryLock::leave() {
    std::lock_guard<std::mutex> guard(mutex_);
    depth_ = 0;
    owner_ = {};
    if (waiters_ > 0) freed_.notify_all();
}

bool DirectoryLock::acquire(uint32_t milliseconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    bool got = false;
    if (!enter(&deadline, got)) {
        if (got) return true;
        services().setLastError(services().timedOutError());
        return false;
    }
    // Another process may hold it: tried again, after pauses that grow, until the time is up.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        bool busy = false;
        if (trySystemLock(busy)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!busy || left.count() <= 0) {
            const uint32_t error = busy ? services().timedOutError() : services().lastError();
            leave();
            services().setLastError(error);
            return false;
        }
        std::this_thread::sleep_for(std::min(pause, left));
        pause = std::min(pause * 2, kLongestPause);
    }
}

bool DirectoryLock::lock() {
    bool got = false;
    if (!enter(nullptr, got)) return true;
    if (waitSystemLock()) return true;
    const uint32_t error = services().lastError();
    leave();
    services().setLastError(error);
    return false;
}

void DirectoryLock::unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (depth_ == 0 || --depth_ > 0) return;
    systemUnlock();
    owner_ = {};
    if (waiters_ > 0) freed_.notify_all();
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
