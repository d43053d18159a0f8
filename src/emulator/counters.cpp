// SPDX-License-Identifier: Apache-2.0
// Six slots of paired counters: the add counter counts up, the cut counter
// counts down; neither wraps.
#include <array>
#include <cstdint>
#include <utility>

#include "emulator/families.h"

namespace udisk::emulator {
namespace {

constexpr size_t kSlots = protocol::kCounterSlots;

// The two counter lists: six 32-bit values each. A list that is missing or
// short, or an item that is no 32-bit whole number, counts as zeros there.
struct CounterState : TypedSection {
    std::array<uint32_t, kSlots> add{}, cut{};

    static std::array<uint32_t, kSlots> list(const Json& section, const char* kind) {
        std::array<uint32_t, kSlots> values{};
        const Json* items = section.is_object() && section.contains(kind) ? &section[kind] : nullptr;
        if (!items || !items->is_array()) return values;
        for (size_t i = 0; i < kSlots && i < items->size(); ++i) {
            const Json& item = (*items)[i];
            if (item.is_number_integer() && item.get<int64_t>() >= 0 && item.get<int64_t>() <= UINT32_MAX) {
                values[i] = item.get<uint32_t>();
            }
        }
        return values;
    }
    void read(const Json& section) override {
        add = list(section, "add");
        cut = list(section, "cut");
    }
    void write(Json& section) const override {
        // A damaged list is written back repaired.
        for (const auto& [kind, values] : {std::pair{"add", &add}, std::pair{"cut", &cut}}) {
            const Json wanted(*values);
            if (!section.is_object()) section = Json::object();
            if (!section.contains(kind) || section[kind] != wanted) section[kind] = wanted;
        }
    }
};

std::array<uint32_t, kSlots>& counters(Device& device, const char* kind) {
    CounterState& state = device.typed<CounterState>();
    return kind[0] == 'a' ? state.add : state.cut;
}

void set(Device& device, const char* kind, uint8_t slot, uint32_t value) {
    uint32_t& counter = counters(device, kind)[slot];
    if (counter == value) return;
    counter = value;
    device.changed();
}

uint8_t setInitial(Device& d, Command& c, const char* kind) {
    const uint8_t slot = c.selector();
    if (slot >= kSlots || c.length != protocol::kValueSize) return kCheckCondition;
    set(d, kind, slot, protocol::readLe<uint32_t>(c.data));
    return kGood;
}

uint8_t read(Device& d, Command& c, const char* kind) {
    const uint8_t slot = c.selector();
    if (slot >= kSlots || c.length < protocol::kValueSize) return kCheckCondition;
    protocol::writeLe(c.data, counters(d, kind)[slot]);
    return kGood;
}

constexpr StateKey kZero = state::whole(nullptr, 0);
constexpr StateKey kCounterKeys[] = {
    state::list("add", kZero, kSlots),
    state::list("cut", kZero, kSlots),
};
static_assert(state::inKeyOrder(kCounterKeys));

}  // namespace

void installCounters(Firmware& firmware) {
    firmware.defaults("counters", kCounterKeys);
    firmware.typed<CounterState>("counters");

    firmware.on(Sub::SetInitialAdd, Direction::ToDevice, [](Device& d, Command& c) { return setInitial(d, c, "add"); });
    firmware.on(Sub::SetInitialCut, Direction::ToDevice, [](Device& d, Command& c) { return setInitial(d, c, "cut"); });
    firmware.on(Sub::GetDataAdd, Direction::ToHost, [](Device& d, Command& c) { return read(d, c, "add"); });
    firmware.on(Sub::GetDataCut, Direction::ToHost, [](Device& d, Command& c) { return read(d, c, "cut"); });

    // A step adds one to the add counter; at its maximum it is refused.
    firmware.on(Sub::SetDataAdd, Direction::ToHost, [](Device& d, Command& c) -> uint8_t {
        const uint8_t slot = c.selector();
        if (slot >= kSlots) return kCheckCondition;
        const uint32_t value = counters(d, "add")[slot];
        if (value == UINT32_MAX) return kCheckCondition;
        set(d, "add", slot, value + 1);
        return kGood;
    });
    // A step takes one from the cut counter; at zero it is refused.
    firmware.on(Sub::SetDataCut, Direction::ToHost, [](Device& d, Command& c) -> uint8_t {
        const uint8_t slot = c.selector();
        if (slot >= kSlots) return kCheckCondition;
        const uint32_t value = counters(d, "cut")[slot];
        if (value == 0) return kCheckCondition;
        set(d, "cut", slot, value - 1);
        return kGood;
    });
}

}  // namespace udisk::emulator
