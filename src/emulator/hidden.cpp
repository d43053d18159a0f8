// SPDX-License-Identifier: Apache-2.0
// Hidden storage: the hidden and the limited hidden partition, their spare
// (out-of-band) records, and the update brackets.
#include <algorithm>
#include <cstring>

#include "emulator/families.h"

namespace udisk::emulator {
namespace {

using protocol::readLe;
using protocol::writeLe;

constexpr uint32_t kSectorBytes = protocol::kSectorSize;
constexpr uint32_t kSpareBytes = protocol::kSpareRecordSize;  // spare record of one sector
// Spare records are updated this many at a time (64 KiB of records), so a
// write of any size needs no more memory than that.
constexpr uint32_t kSpareBatch = 4096;

constexpr char kHiddenImage[] = "hidden.img";
constexpr char kLimitedImage[] = "limited.img";
constexpr char kHiddenSpare[] = "hidden.oob";

enum class Area { Hidden, Limited };

// Sizes from the partition section (owned by the partition family); a split
// above the hidden storage counts as its end.
uint32_t hiddenSectors(Device& device) { return device.typed<PartitionState>().hiddenSectors; }
uint32_t hiddenSplit(Device& device) {
    const PartitionState& p = device.typed<PartitionState>();
    return std::min(p.hiddenSplit, p.hiddenSectors);
}
uint32_t areaSectors(Device& device, Area area) {
    return area == Area::Hidden ? hiddenSplit(device) : hiddenSectors(device) - hiddenSplit(device);
}

bool mayRead(Device& device) { return device.typed<Session>().hiddenAccess != Session::Hidden::Closed; }
bool mayWrite(Device& device) { return device.typed<Session>().hiddenAccess == Session::Hidden::ReadWrite; }

// Whole sectors, all inside the area.
bool inRange(Device& device, Area area, uint32_t sector, uint64_t sectors) {
    return sectors > 0 && uint64_t{sector} + sectors <= areaSectors(device, area);
}

// Reads straight into the data phase, which the storage fills whole.
uint8_t readSectors(Device& device, Area area, Command& c) {
    if (!mayRead(device)) return kCheckCondition;
    if (c.length % kSectorBytes != 0 || !inRange(device, area, c.value32(), c.length / kSectorBytes)) {
        return kCheckCondition;
    }
    const char* image = area == Area::Hidden ? kHiddenImage : kLimitedImage;
    return device.storage().readAt(image, uint64_t{c.value32()} * kSectorBytes, c.data, c.length) ? kGood
                                                                                                  : kCheckCondition;
}

// Each write of a hidden-partition sector updates its spare record: the
// sector's address and how often it was written. One positioned read and
// write per batch of records.
bool recordWrites(Device& device, uint32_t first, uint32_t sectors) {
    uint8_t spare[kSpareBatch * kSpareBytes];
    for (uint32_t done = 0; done < sectors;) {
        const uint32_t batch = std::min(sectors - done, kSpareBatch);
        const uint32_t sector = first + done;
        const uint64_t offset = uint64_t{sector} * kSpareBytes;
        const size_t bytes = size_t{batch} * kSpareBytes;
        if (!device.storage().readAt(kHiddenSpare, offset, spare, bytes)) return false;
        for (uint32_t i = 0; i < batch; ++i) {
            uint8_t* record = spare + size_t{i} * kSpareBytes;
            const uint32_t writes = readLe<uint32_t>(record + protocol::kSpareWritesOffset);
            writeLe(record + protocol::kSpareAddressOffset, sector + i);
            writeLe(record + protocol::kSpareWritesOffset, writes == UINT32_MAX ? writes : writes + 1);
            std::memset(record + protocol::kSpareFillOffset, 0xFF, kSpareBytes - protocol::kSpareFillOffset);
        }
        if (!device.storage().writeAt(kHiddenSpare, offset, spare, bytes)) return false;
        done += batch;
    }
    return true;
}

uint8_t writeSectors(Device& device, Area area, Command& c) {
    if (!mayWrite(device)) return kCheckCondition;
    const uint32_t sectors = c.length / kSectorBytes;
    if (c.length % kSectorBytes != 0 || !inRange(device, area, c.value32(), sectors)) return kCheckCondition;
    const char* image = area == Area::Hidden ? kHiddenImage : kLimitedImage;
    if (!device.storage().writeAt(image, uint64_t{c.value32()} * kSectorBytes, c.data, c.length)) {
        return kCheckCondition;
    }
    if (area == Area::Hidden && !recordWrites(device, c.value32(), sectors)) return kCheckCondition;
    return kGood;
}

// Spare records of consecutive hidden-partition sectors, 16 bytes each; a
// sector never written has an erased record (all 0xFF).
uint8_t readSpare(Device& device, Command& c) {
    if (!mayRead(device) || c.value16() != protocol::kHiddenRead) return kCheckCondition;
    if (c.length % kSpareBytes != 0 || !inRange(device, Area::Hidden, c.value32(), c.length / kSpareBytes)) {
        return kCheckCondition;
    }
    if (!device.storage().readAt(kHiddenSpare, uint64_t{c.value32()} * kSpareBytes, c.data, c.length)) {
        return kCheckCondition;
    }
    for (uint32_t offset = 0; offset < c.length; offset += kSpareBytes) {
        uint8_t* record = c.data + offset;
        if (readLe<uint32_t>(record + protocol::kSpareWritesOffset) == 0) std::memset(record, 0xFF, kSpareBytes);
    }
    return kGood;
}

}  // namespace

void HiddenState::read(const Json& s) {
    updating = readBool(s, "updating", false);
    updates = readU32(s, "updates", 0);
}

void HiddenState::write(Json& s) const {
    putBool(s, "updating", updating, false);
    putU64(s, "updates", updates, 0);
}

constexpr StateKey kHiddenKeys[] = {
    state::whole("updates", 0),
    state::flag("updating", false),
};
static_assert(state::inKeyOrder(kHiddenKeys));

void installHidden(Firmware& firmware) {
    firmware.defaults("hidden", kHiddenKeys);
    firmware.typed<HiddenState>("hidden");

    // From the device: the size query or a read (bytes 2-3).
    firmware.onFilling(Sub::HiddenPart, Direction::ToHost, [](Device& d, Command& c) -> uint8_t {
        switch (c.value16()) {
            case protocol::kHiddenSizeQuery: {
                if (c.length < protocol::kValueSize) return kCheckCondition;
                writeLe(c.data, hiddenSectors(d));
                std::memset(c.data + protocol::kValueSize, 0, c.length - protocol::kValueSize);
                return kGood;
            }
            case protocol::kHiddenRead: return readSectors(d, Area::Hidden, c);
            default: return kCheckCondition;
        }
    });
    // To the device: a write (bytes 2-3).
    firmware.on(Sub::HiddenPart, Direction::ToDevice, [](Device& d, Command& c) -> uint8_t {
        return c.value16() == protocol::kHiddenWrite ? writeSectors(d, Area::Hidden, c) : kCheckCondition;
    });
    firmware.onFilling(Sub::HiddenPartRdOOB, Direction::ToHost, [](Device& d, Command& c) { return readSpare(d, c); });
    firmware.onFilling(Sub::LimitedHiddenPartRead, Direction::ToHost,
                       [](Device& d, Command& c) { return readSectors(d, Area::Limited, c); });
    firmware.on(Sub::LimitedHiddenPartWr, Direction::ToDevice,
                [](Device& d, Command& c) { return writeSectors(d, Area::Limited, c); });

    // Update brackets: an update is opened by someone who may write hidden
    // data, and only an open update can be ended (and is then counted).
    firmware.on(Sub::BeginUpdateData, Direction::ToHost, [](Device& d, Command&) -> uint8_t {
        if (!mayWrite(d)) return kCheckCondition;
        HiddenState& hidden = d.typed<HiddenState>();
        if (!hidden.updating) {
            hidden.updating = true;
            d.changed();
        }
        return kGood;
    });
    firmware.on(Sub::EndUpdateData, Direction::ToHost, [](Device& d, Command&) -> uint8_t {
        HiddenState& hidden = d.typed<HiddenState>();
        if (!hidden.updating) return kCheckCondition;
        hidden.updating = false;
        hidden.updates = hidden.updates + 1;
        d.changed();
        return kGood;
    });
}

}  // namespace udisk::emulator
