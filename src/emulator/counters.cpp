// Six slots of paired counters: the add counter counts up, the cut counter
// counts down; neither wraps.
#include <cstdint>

#include "emulator/families.h"

namespace udisk::emulator {
namespace {

constexpr uint8_t kSlots = 6;
constexpr int kSlotByte = 8;

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The counter list of one kind ("add" or "cut"), repaired to six numbers.
Json& counters(Device& device, const char* kind) {
    Json& list = device.section("counters")[kind];
    if (!list.is_array()) list = Json::array();
    while (list.size() < kSlots) list.push_back(0);
    for (Json& value : list) {
        const bool valid = value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= UINT32_MAX;
        if (!valid) value = 0;
    }
    return list;
}

uint32_t get(Device& device, const char* kind, uint8_t slot) {
    return counters(device, kind)[slot].get<uint32_t>();
}

void set(Device& device, const char* kind, uint8_t slot, uint32_t value) {
    counters(device, kind)[slot] = value;
    device.changed();
}

uint8_t setInitial(Device& d, Command& c, const char* kind) {
    const uint8_t slot = c.byte(kSlotByte);
    if (slot >= kSlots || c.length != 4) return kCheckCondition;
    set(d, kind, slot, static_cast<uint32_t>(c.data[0]) | static_cast<uint32_t>(c.data[1]) << 8 |
                           static_cast<uint32_t>(c.data[2]) << 16 | static_cast<uint32_t>(c.data[3]) << 24);
    return kGood;
}

uint8_t read(Device& d, Command& c, const char* kind) {
    const uint8_t slot = c.byte(kSlotByte);
    if (slot >= kSlots || c.length < 4) return kCheckCondition;
    putLe32(c.data, get(d, kind, slot));
    return kGood;
}

}  // namespace

void installCounters(Firmware& firmware) {
    firmware.defaults("counters", Json{{"add", Json::array({0, 0, 0, 0, 0, 0})},
                                       {"cut", Json::array({0, 0, 0, 0, 0, 0})}});

    firmware.on(Sub::SetInitialAdd, Direction::ToDevice, [](Device& d, Command& c) { return setInitial(d, c, "add"); });
    firmware.on(Sub::SetInitialCut, Direction::ToDevice, [](Device& d, Command& c) { return setInitial(d, c, "cut"); });
    firmware.on(Sub::GetDataAdd, Direction::ToHost, [](Device& d, Command& c) { return read(d, c, "add"); });
    firmware.on(Sub::GetDataCut, Direction::ToHost, [](Device& d, Command& c) { return read(d, c, "cut"); });

    // A step adds one to the add counter; at its maximum it is refused.
    firmware.on(Sub::SetDataAdd, Direction::ToHost, [](Device& d, Command& c) -> uint8_t {
        const uint8_t slot = c.byte(kSlotByte);
        if (slot >= kSlots) return kCheckCondition;
        const uint32_t value = get(d, "add", slot);
        if (value == UINT32_MAX) return kCheckCondition;
        set(d, "add", slot, value + 1);
        return kGood;
    });
    // A step takes one from the cut counter; at zero it is refused.
    firmware.on(Sub::SetDataCut, Direction::ToHost, [](Device& d, Command& c) -> uint8_t {
        const uint8_t slot = c.byte(kSlotByte);
        if (slot >= kSlots) return kCheckCondition;
        const uint32_t value = get(d, "cut", slot);
        if (value == 0) return kCheckCondition;
        set(d, "cut", slot, value - 1);
        return kGood;
    });
}

}  // namespace udisk::emulator
