#include "platform/win32/device_lock.h"

#include <winioctl.h>
#include <ntddscsi.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace udisk::platform::win32 {
namespace {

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
            case WAIT_TIMEOUT:
                ::SetLastError(ERROR_TIMEOUT);
                return false;
            default:
                return false;
        }
    }

    void release() override {
        if (mutex_) ::ReleaseMutex(mutex_);
    }

private:
    std::string key_;
    HANDLE mutex_ = nullptr;
};

// LockFileEx has no time-out: it is tried again, after pauses that grow to
// 16 ms, until it is granted or the time is up.
class FileLock : public DeviceLock {
public:
    FileLock(HANDLE file, std::string key) : file_(file), key_(std::move(key)) {}
    ~FileLock() override { ::CloseHandle(file_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const std::string& key() const override { return key_; }

    bool acquire(uint32_t milliseconds) override {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        DWORD next = 1;
        for (;;) {
            OVERLAPPED whole{};
            if (::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                             &whole)) {
                return true;
            }
            if (::GetLastError() != ERROR_LOCK_VIOLATION && ::GetLastError() != ERROR_IO_PENDING) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                ::SetLastError(ERROR_TIMEOUT);
                return false;
            }
            ::Sleep(std::min<DWORD>(next, static_cast<DWORD>(left)));
            next = std::min<DWORD>(next * 2, 16);
        }
    }

    void release() override {
        OVERLAPPED whole{};
        ::UnlockFileEx(file_, 0, MAXDWORD, MAXDWORD, &whole);
    }

private:
    HANDLE file_;
    std::string key_;
};

}  // namespace

std::shared_ptr<DeviceLock> mutexLock(std::string key) { return std::make_shared<MutexLock>(std::move(key)); }

std::shared_ptr<DeviceLock> fileLock(HANDLE file, std::string key) {
    return std::make_shared<FileLock>(file, std::move(key));
}

std::string deviceKey(HANDLE handle) {
    SCSI_ADDRESS address{};
    DWORD returned = 0;
    if (::DeviceIoControl(handle, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &returned, nullptr)) {
        return "scsi-" + std::to_string(address.PortNumber) + "-" + std::to_string(address.PathId) + "-" +
               std::to_string(address.TargetId);
    }
    STORAGE_DEVICE_NUMBER number{};
    if (::DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                          nullptr)) {
        return "disk-" + std::to_string(number.DeviceType) + "-" + std::to_string(number.DeviceNumber);
    }
    return {};
}

}  // namespace udisk::platform::win32
