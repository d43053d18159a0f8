// SPDX-License-Identifier: Apache-2.0
// Win32 pass-through link: DeviceIoControl on a handle from CreateFileA.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "platform/platform.h"

namespace udisk::platform::win32 {

// DeviceIoControl as the link calls it (synchronous, no OVERLAPPED); tests
// substitute their own.
using IoControlFn = std::function<BOOL(HANDLE handle, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                                       DWORD* returned)>;

IoControlFn systemIoControl();

// WriteFile as the link calls it (synchronous, at the handle's position).
using WriteFileFn = std::function<BOOL(HANDLE handle, const void* data, DWORD length, DWORD* written)>;

WriteFileFn systemWriteFile();

class Win32Link : public Link {
public:
    // `lock`: the device's lock (win32::mutexLock), null for none.
    Win32Link(HANDLE handle, IoControlFn ioControl, WriteFileFn writeFile = systemWriteFile(),
              std::shared_ptr<DeviceLock> lock = nullptr);
    ~Win32Link() override;

    bool execute(ScsiRequest& request) override;
    bool flush() override;
    bool disk(DiskRequest request) override;
    bool close() override;
    std::shared_ptr<DeviceLock> deviceLock() override { return lock_; }

    // The volume requests (win32_volume.cpp): FSCTL_LOCK_VOLUME,
    // FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME, WriteFile,
    // IOCTL_DISK_GET_DRIVE_GEOMETRY, the disk size of
    // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, IOCTL_DISK_SET_DRIVE_LAYOUT_EX.
    bool volume(VolumeRequest request) override;
    bool write(const uint8_t* data, uint32_t length) override;
    bool geometry(DiskGeometry& out) override;
    bool diskLength(uint64_t& bytes) override;
    bool setLayout(const PartitionLayout& layout) override;

private:
    HANDLE handle_;
    IoControlFn ioControl_;
    WriteFileFn writeFile_;
    std::shared_ptr<DeviceLock> lock_;
};

// Opens a drive or volume path read-write, shared read-write, open-existing;
// null with the system's last error on failure.
std::unique_ptr<Link> openPath(const char* path);

}  // namespace udisk::platform::win32
