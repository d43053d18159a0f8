// SPDX-License-Identifier: Apache-2.0
#include "transport/handles.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/unicode.h"
#include "transport/call_record.h"
#include "transport/trace.h"

namespace udisk::transport {
namespace {

// Keeps the process's open links in a map from opaque handle values, guarded by one mutex that is
// held for map access and not while a device is opened, closed or slept on. openDevice gets a link
// from the platform, traces its notes, records the cause of a failure and registers a success.
// lookup and sleepFor then work on a shared copy of the link, and closeDevice takes the entry out
// before closing it. Callers learn the reason for a failed open or close from the last system
// error, which is therefore restored after tracing and recording.
struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<platform::Link>> links;
    uintptr_t next = 0x1000;  // handle values are never reused
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives every static destructor
    return *instance;
}

// The returned copy keeps the link object alive even if another thread closes the handle
// meanwhile. A miss leaves the last system error alone; lookup adds that.
std::shared_ptr<platform::Link> find(DeviceHandle handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.links.find(reinterpret_cast<uintptr_t>(handle));
    return it == r.links.end() ? nullptr : it->second;
}

void setInvalidHandleError() {
    platform::Services& os = platform::services();
    os.setLastError(os.invalidHandleError());
}

// Why `path` could not be opened, for the call record: a virtual device's
// unusable state (its last note names the file and field), else what the
// system's error means.
void recordOpenFailure(const char* path, uint32_t error, const std::string& lastNote) {
    // Tested first, so a virtual device's error code is never classified as a system one.
    if (platform::virtualDirectory(path)) {
        cause::open(UDISK_WHY_VIRTUAL_STATE, error, lastNote, "");
        return;
    }
    switch (platform::openProblemOf(error)) {
        case platform::OpenProblem::NoDevice: cause::open(UDISK_WHY_NO_DEVICE, error, lastNote, ""); break;
        case platform::OpenProblem::Permission:
            cause::open(UDISK_WHY_PERMISSION, error, lastNote, platform::permissionHint());
            break;
        default: cause::open(UDISK_WHY_OPEN, error, lastNote, ""); break;
    }
}

}  // namespace

DeviceHandle registerLink(std::unique_ptr<platform::Link> link) {
    if (!link) return UDISK_INVALID_HANDLE;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The first link gets 0x1000, the next 0x1004; closing does not move the counter back, so a
    // stale handle misses the map.
    uintptr_t value = r.next;
    r.next += 4;
    r.links.emplace(value, std::shared_ptr<platform::Link>(std::move(link)));
    return reinterpret_cast<DeviceHandle>(value);
}

std::shared_ptr<platform::Link> lookup(DeviceHandle handle) {
    std::shared_ptr<platform::Link> link = find(handle);
    if (!link) setInvalidHandleError();
    return link;
}

DeviceHandle openDevice(const char* path) {
    if (path == nullptr) {
        setInvalidHandleError();
        return UDISK_INVALID_HANDLE;
    }
    platform::takeNotes();  // nothing left over from an open that was not traced
    platform::takeOpenProblem();
    platform::Services& os = platform::services();
    std::unique_ptr<platform::Link> link = os.open(path);
    // Read before the tracing below can change it.
    const uint32_t error = os.lastError();  // why it failed, or why the node takes no SCSI commands
    const platform::OpenProblem found = platform::takeOpenProblem();
    // Warnings about the device, or why it could not be opened.
    std::string last;
    for (const std::string& note : platform::takeNotes()) {
        trace(0, L"%ls\r\n", unicode::utf8ToWide(note).c_str());
        last = note;
    }
    if (!link) {
        recordOpenFailure(path, error, last);
        os.setLastError(error);
        return UDISK_INVALID_HANDLE;
    }
    // The open still succeeds here: the cause is recorded and the handle returned.
    if (found == platform::OpenProblem::NotScsi) cause::open(UDISK_WHY_NOT_SCSI, error, last, "");
    return registerLink(std::move(link));
}

int closeDevice(DeviceHandle handle) {
    std::shared_ptr<platform::Link> link;
    {
        // Of two threads closing the same handle, only one finds the entry; the other gets
        // UDISK_E_HANDLE.
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.links.find(reinterpret_cast<uintptr_t>(handle));
        if (it != r.links.end()) {
            link = std::move(it->second);
            r.links.erase(it);
        }
    }
    if (!link) {
        setInvalidHandleError();
        return UDISK_E_HANDLE;
    }
    // The entry is already gone, so a failed close cannot be retried with this handle.
    if (link->close()) return UDISK_OK;
    platform::Services& os = platform::services();
    const uint32_t error = os.lastError();
    cause::systemRefusal(L"close", error, os.errorText(error));
    os.setLastError(error);
    return UDISK_E_HANDLE;
}

void sleepFor(DeviceHandle handle, uint32_t milliseconds) {
    // An unknown handle sleeps the unscaled length.
    uint32_t wanted = milliseconds;
    if (std::shared_ptr<platform::Link> link = find(handle)) wanted = link->sleepLength(milliseconds);
    platform::services().sleep(wanted);
}

}  // namespace udisk::transport
