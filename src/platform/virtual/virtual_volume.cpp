// The volume requests of a virtual link: the system's side of the virtual
// device's volume image (the device decides each request, this side turns a
// layout into the boot record's partition table, as a system does).
#include <cerrno>

#include "emulator/volume.h"
#include "platform/mbr_table.h"
#include "platform/virtual/virtual_link.h"

namespace udisk::platform {
namespace {

#ifdef _WIN32
constexpr uint32_t kRefusedError = 5;      // ERROR_ACCESS_DENIED
constexpr uint32_t kOutOfRangeError = 87;  // ERROR_INVALID_PARAMETER
#else
constexpr uint32_t kRefusedError = EBUSY;
constexpr uint32_t kOutOfRangeError = EINVAL;
#endif

DiskGeometry diskGeometry(const emulator::volume::Geometry& g) {
    DiskGeometry out;
    out.tracksPerCylinder = g.heads;
    out.sectorsPerTrack = g.sectorsPerTrack;
    out.bytesPerSector = emulator::volume::kSectorBytes;
    out.cylinders = g.sectors / (uint64_t{g.heads} * g.sectorsPerTrack);
    return out;
}

}  // namespace

bool VirtualLink::volumeRequest(const char* name) {
    const emulator::Outcome outcome = emulator::volume::request(*device_, name);
    if (!settle(outcome)) return false;
    if (outcome.status != emulator::kGood) {
        services().setLastError(kRefusedError);
        return false;
    }
    return true;
}

bool VirtualLink::volume(VolumeRequest request) {
    switch (request) {
        case VolumeRequest::Lock: return volumeRequest("lock");
        case VolumeRequest::Dismount: return volumeRequest("dismount");
        case VolumeRequest::Unlock: return volumeRequest("unlock");
    }
    return false;
}

bool VirtualLink::write(const uint8_t* data, uint32_t length) {
    if (!volumeRequest("write")) return false;
    if (!emulator::volume::write(*device_, position_, data, length)) {
        services().setLastError(kOutOfRangeError);
        return false;
    }
    position_ += length;
    return true;
}

bool VirtualLink::geometry(DiskGeometry& out) {
    if (!volumeRequest("geometry")) return false;
    out = diskGeometry(emulator::volume::geometry(*device_));
    return true;
}

bool VirtualLink::diskLength(uint64_t& bytes) {
    if (!volumeRequest("length")) return false;
    bytes = emulator::volume::geometry(*device_).sectors * emulator::volume::kSectorBytes;
    return true;
}

bool VirtualLink::setLayout(const PartitionLayout& layout) {
    if (!volumeRequest("set-layout")) return false;
    const emulator::volume::Geometry g = emulator::volume::geometry(*device_);
    uint8_t record[mbr::kRecordSize];
    // The partition must lie within the volume, as a system checks a layout.
    if (layout.startingOffset + layout.length > g.sectors * emulator::volume::kSectorBytes ||
        !emulator::volume::read(*device_, 0, record, sizeof record) || !mbr::encode(layout, diskGeometry(g), record) ||
        !emulator::volume::write(*device_, 0, record, sizeof record)) {
        services().setLastError(kOutOfRangeError);
        return false;
    }
    return true;
}

}  // namespace udisk::platform
