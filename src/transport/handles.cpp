#include "transport/handles.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/unicode.h"
#include "transport/trace.h"

namespace udisk::transport {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<platform::Link>> links;
    uintptr_t next = 0x1000;  // handle values are never reused
};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives every static destructor
    return *instance;
}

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

}  // namespace

DeviceHandle registerLink(std::unique_ptr<platform::Link> link) {
    if (!link) return UDISK_INVALID_HANDLE;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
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
    std::unique_ptr<platform::Link> link = platform::services().open(path);
    // Warnings about the device, or why it could not be opened.
    for (const std::string& note : platform::takeNotes()) {
        trace(0, L"%ls\r\n", unicode::utf8ToWide(note).c_str());
    }
    if (!link) return UDISK_INVALID_HANDLE;
    return registerLink(std::move(link));
}

int closeDevice(DeviceHandle handle) {
    std::shared_ptr<platform::Link> link;
    {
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
    return link->close() ? UDISK_OK : UDISK_E_HANDLE;
}

void sleepFor(DeviceHandle handle, uint32_t milliseconds) {
    uint32_t wanted = milliseconds;
    if (std::shared_ptr<platform::Link> link = find(handle)) wanted = link->sleepLength(milliseconds);
    platform::services().sleep(wanted);
}

}  // namespace udisk::transport
