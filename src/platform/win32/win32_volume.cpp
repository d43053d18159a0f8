// SPDX-License-Identifier: Apache-2.0
// The volume requests of the Win32 link.
#include "platform/win32/layout_request.h"
#include "platform/win32/win32_link.h"

namespace udisk::platform::win32 {

bool Win32Link::volume(VolumeRequest request) {
    // Unlock is the starting value, so a request other than Lock or Dismount is sent as an unlock;
    // a new kind needs its own line. Windows ties a volume lock to the handle that took it.
    DWORD code = kUnlockVolume;
    if (request == VolumeRequest::Lock) code = kLockVolume;
    if (request == VolumeRequest::Dismount) code = kDismountVolume;
    DWORD returned = 0;
    return ioControl_(handle_, code, nullptr, 0, nullptr, 0, &returned) != FALSE;
}

bool Win32Link::write(const uint8_t* data, uint32_t length) {
    DWORD written = 0;
    if (!writeFile_(handle_, data, length, &written)) return false;
    // A short write counts as a failure. WriteFile reported success, so there is no error code to
    // pass on and one is set here.
    if (written != length) {
        ::SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

bool Win32Link::geometry(DiskGeometry& out) {
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    if (!ioControl_(handle_, kGetGeometry, nullptr, 0, &geometry, sizeof geometry, &returned)) return false;
    out = decodeGeometry(geometry);
    return true;
}

bool Win32Link::diskLength(uint64_t& bytes) {
    // The structure ends in partition and detection data the disk may add.
    struct alignas(8) {
        DISK_GEOMETRY_EX geometry;
        uint8_t more[256];
    } answer{};
    DWORD returned = 0;
    if (!ioControl_(handle_, kGetGeometryEx, nullptr, 0, &answer, sizeof answer, &returned)) return false;
    // The size sits just before Data, at bytes 24 to 31. An answer of 24 bytes would hold the
    // geometry but no size, so at least 32 are required.
    if (returned < offsetof(DISK_GEOMETRY_EX, Data) || answer.geometry.DiskSize.QuadPart < 0) {
        ::SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    bytes = static_cast<uint64_t>(answer.geometry.DiskSize.QuadPart);
    return true;
}

bool Win32Link::setLayout(const PartitionLayout& layout) {
    LayoutRequest request;
    encodeLayout(layout, request);
    DWORD returned = 0;
    // The full request size is sent, however many partitions the layout has.
    return ioControl_(handle_, kSetLayout, request.bytes, kLayoutRequestSize, nullptr, 0, &returned) != FALSE;
}

}  // namespace udisk::platform::win32
