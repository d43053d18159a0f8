// SPDX-License-Identifier: Apache-2.0
#include "platform/win32/device_lock.h"

#include <winioctl.h>
#include <ntddscsi.h>

#include <utility>

namespace udisk::platform::win32 {
namespace {

// Serialises work on one device across processes through a named Windows mutex, and derives the
// name from an open device handle. A caller turns a handle into a key with deviceKey, passes it to
// mutexLock, then pairs each successful acquire with a release. The mutex is created on the first
// acquire, and its handle is kept until destruction.
class MutexLock : public DeviceLock {
public:
    explicit MutexLock(std::string key) : key_(std::move(key)) {}
    ~MutexLock() override {
        if (mutex_) ::CloseHandle(mutex_);
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    const std::string& key() const override { return key_; }

    bool acquire(uint32_t milliseconds) override {
        if (!mutex_) {
            const std::string name = "Global\\UDiskApi.claim." + key_;
            mutex_ = ::CreateMutexA(nullptr, FALSE, name.c_str());
            if (!mutex_) return false;  // the last error says why
        }
        switch (::WaitForSingleObject(mutex_, milliseconds)) {
            case WAIT_OBJECT_0:
            case WAIT_ABANDONED:  // its owner ended without letting go: it is ours now
                return true;
            case WAIT_TIMEOUT: ::SetLastError(ERROR_TIMEOUT); return false;
            default: return false;
        }
    }

    void release() override {
        // Windows ties mutex ownership to a thread, so this must run on the thread that acquired
        // it.
        if (mutex_) ::ReleaseMutex(mutex_);
    }

private:
    std::string key_;
    HANDLE mutex_ = nullptr;
};

}  // namespace

std::shared_ptr<DeviceLock> mutexLock(std::string key) { return std::make_shared<MutexLock>(std::move(key)); }

std::string deviceKey(HANDLE handle) {
    SCSI_ADDRESS address{};
    DWORD returned = 0;
    // The LUN is left out, so units of one target share a key; port 2, path 0, target 1 gives
    // "scsi-2-0-1".
    if (::DeviceIoControl(handle, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &returned, nullptr)) {
        return "scsi-" + std::to_string(address.PortNumber) + "-" + std::to_string(address.PathId) + "-" +
               std::to_string(address.TargetId);
    }
    STORAGE_DEVICE_NUMBER number{};
    if (::DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                          nullptr)) {
        // Device type 7 with number 1 gives "disk-7-1".
        return "disk-" + std::to_string(number.DeviceType) + "-" + std::to_string(number.DeviceNumber);
    }
    return {};
}

}  // namespace udisk::platform::win32
