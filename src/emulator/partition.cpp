// SPDX-License-Identifier: Apache-2.0
// Partition table block, partition flags, temporary read-only mode and the
// sizes of the hidden storage.
#include <algorithm>
#include <cstring>

#include "emulator/families.h"

namespace udisk::emulator {
namespace {

constexpr size_t kTableBlock = protocol::kTableBlockSize;
constexpr int kCountByte = protocol::kTableCountByte;
constexpr uint8_t kMaxEntries = protocol::kTableMaxEntries;

// Device data (bytes 0-8), 3 entries (public, encrypted, CD-ROM), 5 unused entries.
constexpr char kDefaultTable[] =
    "A55A0100000000000003"
    "0000"
    "0102"
    "0203"
    "00000000000000000000";
static_assert(sizeof kDefaultTable == 2 * kTableBlock + 1, "the table block is 26 bytes");

PartitionState& partition(Device& device) { return device.typed<PartitionState>(); }

// A 32-bit answer, as much of it as the data phase holds.
uint8_t answerValue(Command& command, uint32_t value) {
    uint8_t bytes[protocol::kValueSize];
    protocol::writeLe(bytes, value);
    if (command.data) std::memcpy(command.data, bytes, std::min<uint32_t>(command.length, sizeof bytes));
    return kGood;
}

}  // namespace

void PartitionState::read(const Json& s) {
    table = readHex(s, "table", kTableBlock);
    flags = readU32(s, "flags", 0);
    info = s.is_object() && s.contains("info") ? s["info"] : Json::array({0, 0});
    hiddenSectors = readU32(s, "hiddenSectors", kDefaultHiddenSectors);
    hiddenSplit = readU32(s, "hiddenSplit", kDefaultHiddenSplit);
}

void PartitionState::write(Json& s) const {
    putHex(s, "table", table);
    putU32(s, "flags", flags, 0);
    if (!s.is_object() || !s.contains("info") || s["info"] != info) s["info"] = info;
    putU32(s, "hiddenSectors", hiddenSectors, kDefaultHiddenSectors);
    putU32(s, "hiddenSplit", hiddenSplit, kDefaultHiddenSplit);
}

constexpr StateKey kZero = state::whole(nullptr, 0);
constexpr StateKey kPartitionKeys[] = {
    state::whole("flags", 0x03),
    state::whole("hiddenSectors", PartitionState::kDefaultHiddenSectors),
    state::whole("hiddenSplit", PartitionState::kDefaultHiddenSplit),
    state::list("info", kZero, 2),
    state::text("table", kDefaultTable),
};
static_assert(state::inKeyOrder(kPartitionKeys));

void installPartition(Firmware& firmware) {
    firmware.defaults("partition", kPartitionKeys);
    firmware.typed<PartitionState>("partition");

    // The 26-byte table block.
    firmware.on(Sub::GetPartTbl, Direction::ToHost, [](Device& d, Command& c) {
        const std::vector<uint8_t>& block = partition(d).table;
        if (c.data) std::memcpy(c.data, block.data(), c.length < kTableBlock ? c.length : kTableBlock);
        return kGood;
    });
    // A new table block; refused when it is not 26 bytes or counts more than 8 entries.
    firmware.on(Sub::SetPartTbl, Direction::ToDevice, [](Device& d, Command& c) {
        if (c.length != kTableBlock || c.data == nullptr || c.data[kCountByte] > kMaxEntries) return kCheckCondition;
        std::vector<uint8_t> block(c.data, c.data + kTableBlock);
        if (partition(d).table != block) {
            partition(d).table = std::move(block);
            d.changed();
        }
        return kGood;
    });
    // The partition flags in byte 0.
    firmware.on(Sub::PartInfo, Direction::ToHost, [](Device& d, Command& c) {
        if (c.data && c.length > 0) c.data[0] = static_cast<uint8_t>(partition(d).flags);
        return kGood;
    });
    // Partition information, the command block's two values, kept as given.
    firmware.on(Sub::SetPartInfo, Direction::ToDevice, [](Device& d, Command& c) {
        Json info = Json::array({c.byte(protocol::kPartInfoFirstByte), c.byte(protocol::kPartInfoSecondByte)});
        if (partition(d).info != info) {
            partition(d).info = std::move(info);
            d.changed();
        }
        return kGood;
    });
    // Temporary read-only mode on / off.
    for (Sub sub : {Sub::TempReadOnlyOn, Sub::TempReadOnlyOff}) {
        firmware.on(sub, Direction::ToDevice, [sub](Device& d, Command&) {
            const bool on = sub == Sub::TempReadOnlyOn;
            if (d.typed<Session>().tempReadOnly != on) {
                d.typed<Session>().tempReadOnly = on;
                d.changed();
            }
            return kGood;
        });
    }
    // The size of the hidden partition in device sectors.
    firmware.on(Sub::GetHidePartSize, Direction::ToHost,
                [](Device& d, Command& c) { return answerValue(c, partition(d).hiddenSplit); });
    // Moves the split point (device sectors, the 32-bit value); refused beyond the hidden storage.
    firmware.on(Sub::HidePartitionPoints, Direction::ToHost, [](Device& d, Command& c) {
        const uint32_t point = c.value32();
        if (point > partition(d).hiddenSectors) return kCheckCondition;
        if (partition(d).hiddenSplit != point) {
            partition(d).hiddenSplit = point;
            d.changed();
        }
        return kGood;
    });
}

}  // namespace udisk::emulator
