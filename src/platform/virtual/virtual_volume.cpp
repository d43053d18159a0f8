// SPDX-License-Identifier: Apache-2.0
// The volume requests of a virtual link: the system's side of the virtual
// device's volume image (the device decides each request, this side turns a
// layout into the boot record's partition table, as a system does).
#include <cerrno>

#include "emulator/volume.h"
#include "platform/mbr_table.h"
#include "platform/virtual/virtual_link.h"

namespace udisk::platform {
namespace {

using emulator::HostRequest;

#ifdef _WIN32
constexpr uint32_t kRefusedError = 5;      // ERROR_ACCESS_DENIED
constexpr uint32_t kOutOfRangeError = 87;  // ERROR_INVALID_PARAMETER
#else
constexpr uint32_t kRefusedError = EBUSY;
constexpr uint32_t kOutOfRangeError = EINVAL;
#endif
// The answer of an action that could not do what it was asked (the request is
// then refused with kOutOfRangeError rather than kRefusedError).
constexpr uint8_t kOutOfRange = 0xFF;

DiskGeometry diskGeometry(const emulator::volume::Geometry& g) {
    DiskGeometry out;
    out.tracksPerCylinder = g.heads;
    out.sectorsPerTrack = g.sectorsPerTrack;
    out.bytesPerSector = emulator::volume::kSectorBytes;
    out.cylinders = g.sectors / (uint64_t{g.heads} * g.sectorsPerTrack);
    return out;
}

}  // namespace

bool VirtualLink::volumeRequest(emulator::HostRequest request, const std::function<bool(emulator::Device&)>& action) {
    const emulator::Outcome outcome = emulator::volume::request(
        *device_, request, [&](emulator::Device& d) { return !action || action(d) ? emulator::kGood : kOutOfRange; });
    if (!settle(outcome)) return false;
    if (outcome.status != emulator::kGood) {
        services().setLastError(outcome.status == kOutOfRange ? kOutOfRangeError : kRefusedError);
        return false;
    }
    return true;
}

bool VirtualLink::volume(VolumeRequest request) {
    switch (request) {
        case VolumeRequest::Lock: return volumeRequest(HostRequest::Lock, nullptr);
        case VolumeRequest::Dismount: return volumeRequest(HostRequest::Dismount, nullptr);
        case VolumeRequest::Unlock: return volumeRequest(HostRequest::Unlock, nullptr);
    }
    return false;
}

bool VirtualLink::write(const uint8_t* data, uint32_t length) {
    if (!volumeRequest(HostRequest::Write,
                       [&](emulator::Device& d) { return emulator::volume::write(d, position_, data, length); })) {
        return false;
    }
    position_ += length;
    return true;
}

bool VirtualLink::geometry(DiskGeometry& out) {
    return volumeRequest(HostRequest::Geometry, [&](emulator::Device& d) {
        out = diskGeometry(emulator::volume::geometry(d));
        return true;
    });
}

bool VirtualLink::diskLength(uint64_t& bytes) {
    return volumeRequest(HostRequest::Length, [&](emulator::Device& d) {
        bytes = emulator::volume::geometry(d).sectors * emulator::volume::kSectorBytes;
        return true;
    });
}

bool VirtualLink::setLayout(const PartitionLayout& layout) {
    return volumeRequest(HostRequest::SetLayout, [&](emulator::Device& d) {
        const emulator::volume::Geometry g = emulator::volume::geometry(d);
        uint8_t record[mbr::kRecordSize];
        // The partition must lie within the volume, as a system checks a layout.
        return layout.startingOffset + layout.length <= g.sectors * emulator::volume::kSectorBytes &&
               emulator::volume::read(d, 0, record, sizeof record) && mbr::encode(layout, diskGeometry(g), record) &&
               emulator::volume::write(d, 0, record, sizeof record);
    });
}

}  // namespace udisk::platform
