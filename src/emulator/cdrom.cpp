// SPDX-License-Identifier: Apache-2.0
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

// The sizes of both areas in sectors.
struct CdromState : TypedSection {
    uint32_t sectors = kDefaultCdromSectors;
    uint32_t restoreSectors = kDefaultRestoreSectors;
    void read(const Json& s) override {
        sectors = readU32(s, "sectors", kDefaultCdromSectors);
        restoreSectors = readU32(s, "restoreSectors", kDefaultRestoreSectors);
    }
    void write(Json& s) const override {
        putU32(s, "sectors", sectors, kDefaultCdromSectors);
        putU32(s, "restoreSectors", restoreSectors, kDefaultRestoreSectors);
    }
};

struct Area {
    const char* image;
    uint32_t CdromState::*sectors;  // its size
};

constexpr Area kCdrom{kCdromImage, &CdromState::sectors};
constexpr Area kRestore{kRestoreImage, &CdromState::restoreSectors};

// One chunk at its sector, written in place; the state file is not touched.
uint8_t writeChunk(Device& device, const Area& area, Command& c) {
    if (c.length != kImageChunkSize || c.data == nullptr) return kCheckCondition;
    const uint64_t first = c.value32();
    if (first + kImageChunkSize / kSectorSize > device.typed<CdromState>().*area.sectors) {
        return kCheckCondition;
    }
    return device.storage().writeAt(area.image, first * kSectorSize, c.data, c.length) ? kGood : kCheckCondition;
}

constexpr StateKey kCdromKeys[] = {
    state::whole("restoreSectors", kDefaultRestoreSectors),
    state::whole("sectors", kDefaultCdromSectors),
};
static_assert(state::inKeyOrder(kCdromKeys));

}  // namespace

void installCdrom(Firmware& firmware) {
    firmware.defaults("cdrom", kCdromKeys);
    firmware.typed<CdromState>("cdrom");

    // A chunk of the CD-ROM partition; refused when the partition flags say there is none.
    firmware.on(Sub::WriteISOChunk, Direction::ToDevice, [](Device& d, Command& c) -> uint8_t {
        if ((d.typed<PartitionState>().flags & protocol::kCdromPartition) == 0) return kCheckCondition;
        return writeChunk(d, kCdrom, c);
    });
    // A chunk of the restore image area.
    firmware.on(Sub::WriteRestoreISOChunk, Direction::ToDevice,
                [](Device& d, Command& c) { return writeChunk(d, kRestore, c); });
}

}  // namespace udisk::emulator
