// SPDX-License-Identifier: Apache-2.0
#include "platform/win32/win32_link.h"

#include <winioctl.h>

#include <cctype>

#include "platform/win32/device_lock.h"
#include "platform/win32/request_block.h"

namespace udisk::platform::win32 {

// The wrapper supplies the null OVERLAPPED pointer, so the call returns only when the request is
// finished and the block can be decoded at once.
IoControlFn systemIoControl() {
    return [](HANDLE handle, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) {
        return ::DeviceIoControl(handle, code, in, inLength, out, outLength, returned, nullptr);
    };
}

WriteFileFn systemWriteFile() {
    return [](HANDLE handle, const void* data, DWORD length, DWORD* written) {
        return ::WriteFile(handle, data, length, written, nullptr);
    };
}

// The link takes over the handle: the caller must not close it afterwards.
Win32Link::Win32Link(HANDLE handle, IoControlFn ioControl, WriteFileFn writeFile, std::shared_ptr<DeviceLock> lock)
    : handle_(handle), ioControl_(std::move(ioControl)), writeFile_(std::move(writeFile)), lock_(std::move(lock)) {}

Win32Link::~Win32Link() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

// True says that the control call went through, not that the device accepted the command. The
// request is decoded only after success.
bool Win32Link::execute(ScsiRequest& request) {
    DWORD returned = 0;
    if (request.buffered) {
        BufferedBlock block;
        // A request that cannot be encoded is never sent. No system call has failed at this point,
        // so the error code is set by hand for callers that read it.
        if (!encodeBuffered(request, block)) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // One block serves as input and output. The input length is fixed, while the output length
        // grows with the request's data.
        if (!ioControl_(handle_, kBufferedControlCode, &block, kBufferedInputLength, &block,
                        bufferedOutputLength(request.length), &returned)) {
            return false;  // the last error says why
        }
        decodeBuffered(block, request);
        return true;
    }
    DirectBlock block;
    encodeDirect(request, block);
    if (!ioControl_(handle_, kDirectControlCode, &block, kDirectLength, &block, kDirectLength, &returned)) {
        return false;
    }
    decodeDirect(block, request);
    return true;
}

bool Win32Link::flush() { return ::FlushFileBuffers(handle_) != FALSE; }

bool Win32Link::disk(DiskRequest request) {
    if (request != DiskRequest::UpdateProperties) return false;
    DWORD returned = 0;
    // Makes Windows drop its cached partition table and read the disk's again.
    return ioControl_(handle_, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned) != FALSE;
}

bool Win32Link::close() {
    HANDLE handle = handle_;
    // Cleared before closing, so the destructor does not close the same handle a second time, even
    // when CloseHandle reports a failure.
    handle_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(handle) != FALSE;
}

std::unique_ptr<Link> openPath(const char* path) {
    HANDLE handle = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // The device's lock, named by what the device is; a path the system tells nothing of is its own key.
    std::string key = deviceKey(handle);
    if (key.empty()) {
        for (const char* c = path; *c; ++c) {
            // isalnum and toupper are undefined for negative values, which bytes above 127 would
            // be as plain char.
            const unsigned char u = static_cast<unsigned char>(*c);
            // \\.\e: becomes ____E_ and, with the prefix, path-____E_. Upper case gives \\.\e: and
            // \\.\E: the same key, and so the same lock.
            key += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
        }
        key = "path-" + key;
    }
    return std::make_unique<Win32Link>(handle, systemIoControl(), systemWriteFile(), mutexLock(std::move(key)));
}

}  // namespace udisk::platform::win32
