// SPDX-License-Identifier: Apache-2.0
#include "platform/mbr_table.h"

#include <cstring>

#include "protocol/protocol.h"

namespace udisk::platform::mbr {
namespace {

using protocol::readLe;
using protocol::writeLe;

// Head, sector (with cylinder bits 8-9) and cylinder of a sector; sectors
// beyond cylinder 1023 get the usual 1023/254/63 stand-in.
void chs(uint64_t lba, const DiskGeometry& geometry, uint8_t* out) {
    // Both factors must be non-zero, which encode() checks first. With 255 heads and 63 sectors
    // per track, sector 2048 becomes cylinder 0, head 32, sector 33; sectors count from 1.
    const uint64_t heads = geometry.tracksPerCylinder, perTrack = geometry.sectorsPerTrack;
    uint64_t cylinder = lba / (heads * perTrack);
    uint64_t head = (lba / perTrack) % heads;
    uint64_t sector = lba % perTrack + 1;
    if (cylinder > 1023) {
        cylinder = 1023;
        head = 254;
        sector = 63;
    }
    out[0] = static_cast<uint8_t>(head);
    out[1] = static_cast<uint8_t>(sector | ((cylinder >> 2) & 0xC0));
    out[2] = static_cast<uint8_t>(cylinder);
}

}  // namespace

// Every refusal comes before the first write, so on false `record` is unchanged. On success, bytes
// outside the signature, the two after it, the table and the end mark keep what the caller had
// there.
bool encode(const PartitionLayout& layout, const DiskGeometry& geometry, uint8_t (&record)[kRecordSize]) {
    const uint64_t bytesPerSector = geometry.bytesPerSector;
    if (bytesPerSector == 0 || geometry.tracksPerCylinder == 0 || geometry.sectorsPerTrack == 0) return false;
    if (layout.startingOffset % bytesPerSector != 0 || layout.length % bytesPerSector != 0) return false;
    const uint64_t start = layout.startingOffset / bytesPerSector;
    const uint64_t sectors = layout.length / bytesPerSector;
    // The table stores start and count in 32 bits each. A count of 0 is refused, so the last
    // sector computed below never lies before the start.
    if (sectors == 0 || start > 0xFFFFFFFFull || sectors > 0xFFFFFFFFull) return false;

    writeLe(record + kSignatureOffset, layout.signature);
    record[kSignatureOffset + 4] = 0;
    record[kSignatureOffset + 5] = 0;
    // Clears all entries; only the first is filled again, so earlier partitions drop out of the
    // table.
    std::memset(record + kTableOffset, 0, kEntries * kEntrySize);
    uint8_t* entry = record + kTableOffset;
    entry[0] = layout.bootIndicator ? 0x80 : 0x00;
    chs(start, geometry, entry + 1);
    entry[4] = layout.type;
    // The end is inclusive: start 2048 with 1000 sectors ends at 3047.
    chs(start + sectors - 1, geometry, entry + 5);
    writeLe(entry + 8, static_cast<uint32_t>(start));
    writeLe(entry + 12, static_cast<uint32_t>(sectors));
    record[510] = 0x55;
    record[511] = 0xAA;
    return true;
}

// Without the 55 AA mark the result is all zero entries, the same as for an empty table.
std::array<Entry, kEntries> decode(const uint8_t (&record)[kRecordSize]) {
    std::array<Entry, kEntries> entries{};
    if (record[510] != 0x55 || record[511] != 0xAA) return entries;
    for (size_t i = 0; i < kEntries; ++i) {
        const uint8_t* p = record + kTableOffset + i * kEntrySize;
        entries[i] = Entry{p[0], p[4], readLe<uint32_t>(p + 8), readLe<uint32_t>(p + 12)};
    }
    return entries;
}

}  // namespace udisk::platform::mbr
