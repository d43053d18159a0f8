// The CD-ROM partition and the restore image area: image files written in
// 64 KiB chunks.
#include "emulator/families.h"

namespace udisk::emulator {
namespace {

using protocol::kImageChunkSize;
using protocol::kSectorSize;

constexpr uint32_t kDefaultCdromSectors = 2097152;    // 1 GiB
constexpr uint32_t kDefaultRestoreSectors = 1048576;  // 512 MiB

constexpr char kCdromImage[] = "cdrom.img";
constexpr char kRestoreImage[] = "restore.img";

struct Area {
    const char* image;
    const char* sizeKey;  // its size in sectors, in the "cdrom" section
    uint32_t defaultSectors;
};

constexpr Area kCdrom{kCdromImage, "sectors", kDefaultCdromSectors};
constexpr Area kRestore{kRestoreImage, "restoreSectors", kDefaultRestoreSectors};

// A 32-bit count of a state section; the default when it is missing or no such number.
uint32_t count(const Json& section, const char* key, uint32_t fallback) {
    auto it = section.find(key);
    if (it == section.end() || !it->is_number_integer()) return fallback;
    const int64_t value = it->get<int64_t>();
    return value >= 0 && value <= static_cast<int64_t>(UINT32_MAX) ? static_cast<uint32_t>(value) : fallback;
}

// One chunk at its sector, written in place; the state file is not touched.
uint8_t writeChunk(Device& device, const Area& area, Command& c) {
    if (c.length != kImageChunkSize || c.data == nullptr) return kCheckCondition;
    const uint64_t first = c.value32();
    if (first + kImageChunkSize / kSectorSize > count(device.section("cdrom"), area.sizeKey, area.defaultSectors)) {
        return kCheckCondition;
    }
    return device.storage().writeAt(area.image, first * kSectorSize, c.data, c.length) ? kGood : kCheckCondition;
}

}  // namespace

void installCdrom(Firmware& firmware) {
    firmware.defaults("cdrom", Json{{"sectors", kDefaultCdromSectors}, {"restoreSectors", kDefaultRestoreSectors}});

    // A chunk of the CD-ROM partition; refused when the partition flags say there is none.
    firmware.on(Sub::WriteISOChunk, Direction::ToDevice, [](Device& d, Command& c) -> uint8_t {
        if ((count(d.section("partition"), "flags", 0) & protocol::kCdromPartition) == 0) return kCheckCondition;
        return writeChunk(d, kCdrom, c);
    });
    // A chunk of the restore image area.
    firmware.on(Sub::WriteRestoreISOChunk, Direction::ToDevice, [](Device& d, Command& c) {
        return writeChunk(d, kRestore, c);
    });
}

}  // namespace udisk::emulator
