// SPDX-License-Identifier: Apache-2.0
// The unit's volume as the host's system sees it: the image file volume.img
// of the state directory, with the requests of the volume flows (lock,
// dismount, unlock, writes, geometry, length, layout, format). The host side
// (src/platform/virtual) plays the system's part: it encodes layouts and runs
// the formats; this side keeps the disk and decides each request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "emulator/firmware.h"

namespace udisk::emulator::volume {

constexpr char kImage[] = "volume.img";
constexpr uint32_t kSectorBytes = protocol::kSectorSize;

struct Geometry {
    uint64_t sectors = 0;  // the volume's size in 512-byte sectors
    uint32_t heads = 0;
    uint32_t sectorsPerTrack = 0;
};

// The volume's size and geometry from the state (defaults for bad values).
Geometry geometry(Device& device);

// One volume request of the host's system, as one step on the device: the
// fault rules first (a "disk" rule naming the request), then the state's
// switches (a refused lock or dismount answers status 2), then `action`,
// whose status is the answer (the image reads and writes go there, so that
// they happen under the device's lock).
Outcome request(Device& device, HostRequest request, const std::function<uint8_t(Device&)>& action = nullptr);

// Within a request's action: bytes of the image; false when they do not lie
// within the volume. Writes give the image its full size, so that tools see
// the whole volume.
bool read(Device& device, uint64_t offset, uint8_t* out, size_t count);
bool write(Device& device, uint64_t offset, const uint8_t* data, size_t count);

}  // namespace udisk::emulator::volume
