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

uint64_t number(const Json& section, const char* key, uint64_t fallback, uint64_t low, uint64_t high) {
    auto it = section.find(key);
    if (it == section.end() || !it->is_number_integer()) return fallback;
    const int64_t value = it->get<int64_t>();
    return value >= 0 && static_cast<uint64_t>(value) >= low && static_cast<uint64_t>(value) <= high
               ? static_cast<uint64_t>(value)
               : fallback;
}

bool flag(const Json& section, const char* key) {
    auto it = section.find(key);
    return it != section.end() && it->is_boolean() && it->get<bool>();
}

bool within(Device& device, uint64_t offset, size_t count) {
    const uint64_t bytes = geometry(device).sectors * kSectorBytes;
    return offset <= bytes && count <= bytes - offset;
}

}  // namespace

Geometry geometry(Device& device) {
    const Json& section = device.section("volume");
    Geometry g;
    g.sectors = number(section, "sectors", kDefaultSectors, kMinSectors, kMaxSectors);
    g.heads = static_cast<uint32_t>(number(section, "heads", kDefaultHeads, 1, 255));
    g.sectorsPerTrack = static_cast<uint32_t>(number(section, "sectorsPerTrack", kDefaultSectorsPerTrack, 1, 63));
    return g;
}

Outcome request(Device& device, const std::string& name, const std::function<uint8_t(Device&)>& action) {
    return device.diskRequest(name, [&](Device& d) -> uint8_t {
        const Json& section = d.section("volume");
        if ((name == "lock" && flag(section, "refuseLock")) || (name == "dismount" && flag(section, "refuseDismount"))) {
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

void installVolume(Firmware& firmware) {
    firmware.defaults("volume", Json{{"sectors", volume::kDefaultSectors},
                                     {"heads", volume::kDefaultHeads},
                                     {"sectorsPerTrack", volume::kDefaultSectorsPerTrack},
                                     {"refuseLock", false},
                                     {"refuseDismount", false}});
}

}  // namespace udisk::emulator
