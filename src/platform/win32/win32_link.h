// Win32 pass-through link: DeviceIoControl on a handle from CreateFileA.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "platform/platform.h"

namespace udisk::platform::win32 {

// DeviceIoControl as the link calls it (synchronous, no OVERLAPPED); tests
// substitute their own.
using IoControlFn = std::function<BOOL(HANDLE handle, DWORD code, void* in, DWORD inLength, void* out,
                                       DWORD outLength, DWORD* returned)>;

IoControlFn systemIoControl();

class Win32Link : public Link {
public:
    Win32Link(HANDLE handle, IoControlFn ioControl);
    ~Win32Link() override;

    bool execute(ScsiRequest& request) override;
    bool flush() override;
    bool disk(DiskRequest request) override;
    bool close() override;

private:
    HANDLE handle_;
    IoControlFn ioControl_;
};

// Opens a drive or volume path read-write, shared read-write, open-existing;
// null with the system's last error on failure.
std::unique_ptr<Link> openPath(const char* path);

}  // namespace udisk::platform::win32
