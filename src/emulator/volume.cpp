// SPDX-License-Identifier: Apache-2.0
// The unit's volume: an image file of the state directory and the switches
// that refuse its lock or dismount.
#include "emulator/volume.h"

#include "emulator/families.h"

namespace udisk::emulator {
namespace volume {
namespace {

constexpr uint64_t kDefaultSectors = 131072;  // 64 MiB
constexpr uint32_t kDefaultHeads = 255;
constexpr uint32_t kDefaultSectorsPerTrack = 63;
// A volume needs room for its layout's start (sector 128) and a file system;
// an MBR entry counts at most 2^32 sectors.
constexpr uint64_t kMinSectors = 2048;
constexpr uint64_t kMaxSectors = 0xFFFFFFFFull;

// The section in typed form: read on every volume request. Values out of
// their range count as the default.
struct VolumeState : TypedSection {
    uint64_t sectors = kDefaultSectors;
    uint32_t heads = kDefaultHeads;
    uint32_t sectorsPerTrack = kDefaultSectorsPerTrack;
    bool refuseLock = false;
    bool refuseDismount = false;

    static uint64_t ranged(const Json& s, const char* key, uint64_t fallback, uint64_t low, uint64_t high) {
        const uint64_t value = readU64(s, key, fallback);
        return value >= low && value <= high ? value : fallback;
    }
    void read(const Json& s) override {
        sectors = ranged(s, "sectors", kDefaultSectors, kMinSectors, kMaxSectors);
        heads = static_cast<uint32_t>(ranged(s, "heads", kDefaultHeads, 1, 255));
        sectorsPerTrack = static_cast<uint32_t>(ranged(s, "sectorsPerTrack", kDefaultSectorsPerTrack, 1, 63));
        refuseLock = readBool(s, "refuseLock", false);
        refuseDismount = readBool(s, "refuseDismount", false);
    }
    // Only what differs from what read() takes is put back, so an
    // out-of-range value stays as it was.
    void write(Json& s) const override {
        VolumeState held;
        held.read(s);
        if (held.sectors != sectors || !s.contains("sectors")) s["sectors"] = sectors;
        if (held.heads != heads || !s.contains("heads")) s["heads"] = heads;
        if (held.sectorsPerTrack != sectorsPerTrack || !s.contains("sectorsPerTrack")) {
            s["sectorsPerTrack"] = sectorsPerTrack;
        }
        putBool(s, "refuseLock", refuseLock, false);
        putBool(s, "refuseDismount", refuseDismount, false);
    }
};

bool within(Device& device, uint64_t offset, size_t count) {
    const uint64_t bytes = geometry(device).sectors * kSectorBytes;
    return offset <= bytes && count <= bytes - offset;
}

}  // namespace

Geometry geometry(Device& device) {
    const VolumeState& state = device.typed<VolumeState>();
    return Geometry{state.sectors, state.heads, state.sectorsPerTrack};
}

Outcome request(Device& device, HostRequest request, const std::function<uint8_t(Device&)>& action) {
    return device.diskRequest(request, [&](Device& d) -> uint8_t {
        const VolumeState& state = d.typed<VolumeState>();
        if ((request == HostRequest::Lock && state.refuseLock) ||
            (request == HostRequest::Dismount && state.refuseDismount)) {
            return kCheckCondition;
        }
        return action ? action(d) : kGood;
    });
}

bool read(Device& device, uint64_t offset, uint8_t* out, size_t count) {
    if (!within(device, offset, count)) return false;
    return device.storage().readAt(kImage, offset, out, count);
}

bool write(Device& device, uint64_t offset, const uint8_t* data, size_t count) {
    if (!within(device, offset, count)) return false;
    // The last byte written back as it is: the image reaches its full length
    // (sparse where nothing was written) and keeps its content.
    const uint64_t last = geometry(device).sectors * kSectorBytes - 1;
    uint8_t end = 0;
    if (!device.storage().readAt(kImage, last, &end, 1) || !device.storage().writeAt(kImage, last, &end, 1)) {
        return false;
    }
    return device.storage().writeAt(kImage, offset, data, count);
}

}  // namespace volume

constexpr StateKey kVolumeKeys[] = {
    state::whole("heads", volume::kDefaultHeads),
    state::flag("refuseDismount", false),
    state::flag("refuseLock", false),
    state::whole("sectors", volume::kDefaultSectors),
    state::whole("sectorsPerTrack", volume::kDefaultSectorsPerTrack),
};
static_assert(state::inKeyOrder(kVolumeKeys));

void installVolume(Firmware& firmware) {
    firmware.defaults("volume", kVolumeKeys);
    firmware.typed<volume::VolumeState>("volume");
}

}  // namespace udisk::emulator
