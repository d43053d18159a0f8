// Hidden storage: the hidden and the limited hidden partition, their spare
// (out-of-band) records, and the update brackets.
#include <algorithm>
#include <cstring>
#include <vector>

#include "emulator/families.h"

namespace udisk::emulator {
namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSpareBytes = 16;  // spare record of one sector
constexpr uint32_t kDefaultHiddenSectors = 65536;
constexpr uint32_t kDefaultHiddenSplit = 49152;

constexpr char kHiddenImage[] = "hidden.img";
constexpr char kLimitedImage[] = "limited.img";
constexpr char kHiddenSpare[] = "hidden.oob";

enum class Area { Hidden, Limited };

// A 32-bit count of a state section; the default when it is missing or no such number.
uint32_t count(const Json& section, const char* key, uint32_t fallback) {
    auto it = section.find(key);
    if (it == section.end() || !it->is_number_integer()) return fallback;
    const int64_t value = it->get<int64_t>();
    return value >= 0 && value <= static_cast<int64_t>(UINT32_MAX) ? static_cast<uint32_t>(value) : fallback;
}

// Sizes from the partition section (owned by the partition family).
uint32_t hiddenSectors(Device& device) {
    return count(device.section("partition"), "hiddenSectors", kDefaultHiddenSectors);
}
uint32_t hiddenSplit(Device& device) {
    return std::min(count(device.section("partition"), "hiddenSplit", kDefaultHiddenSplit), hiddenSectors(device));
}
uint32_t areaSectors(Device& device, Area area) {
    return area == Area::Hidden ? hiddenSplit(device) : hiddenSectors(device) - hiddenSplit(device);
}

// The opened hidden area; anything but the two opened states counts as closed.
std::string hiddenAccess(Device& device) {
    const Json& session = device.section("session");
    auto it = session.find("hiddenAccess");
    return it != session.end() && it->is_string() ? it->get<std::string>() : "closed";
}
bool mayRead(Device& device) {
    const std::string access = hiddenAccess(device);
    return access == "read" || access == "readwrite";
}
bool mayWrite(Device& device) { return hiddenAccess(device) == "readwrite"; }

// Whole sectors, all inside the area.
bool inRange(Device& device, Area area, uint32_t sector, uint64_t sectors) {
    return sectors > 0 && uint64_t{sector} + sectors <= areaSectors(device, area);
}

uint8_t readSectors(Device& device, Area area, Command& c) {
    if (!mayRead(device)) return kCheckCondition;
    if (c.length % kSectorBytes != 0 || !inRange(device, area, c.value32(), c.length / kSectorBytes)) {
        return kCheckCondition;
    }
    const char* image = area == Area::Hidden ? kHiddenImage : kLimitedImage;
    return device.storage().readAt(image, uint64_t{c.value32()} * kSectorBytes, c.data, c.length) ? kGood
                                                                                                 : kCheckCondition;
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Each write of a hidden-partition sector updates its spare record: the
// sector's address and how often it was written.
bool recordWrites(Device& device, uint32_t first, uint32_t sectors) {
    std::vector<uint8_t> spare(size_t{sectors} * kSpareBytes);
    const uint64_t offset = uint64_t{first} * kSpareBytes;
    if (!device.storage().readAt(kHiddenSpare, offset, spare.data(), spare.size())) return false;
    for (uint32_t i = 0; i < sectors; ++i) {
        uint8_t* record = spare.data() + size_t{i} * kSpareBytes;
        const uint32_t writes = le32(record + 4);
        putLe32(record, first + i);
        putLe32(record + 4, writes == 0xFFFFFFFFu ? writes : writes + 1);
        std::memset(record + 8, 0xFF, kSpareBytes - 8);
    }
    return device.storage().writeAt(kHiddenSpare, offset, spare.data(), spare.size());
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
    if (!mayRead(device) || c.value16() != 2) return kCheckCondition;
    if (c.length % kSpareBytes != 0 || !inRange(device, Area::Hidden, c.value32(), c.length / kSpareBytes)) {
        return kCheckCondition;
    }
    if (!device.storage().readAt(kHiddenSpare, uint64_t{c.value32()} * kSpareBytes, c.data, c.length)) {
        return kCheckCondition;
    }
    for (uint32_t offset = 0; offset < c.length; offset += kSpareBytes) {
        uint8_t* record = c.data + offset;
        if (le32(record + 4) == 0) std::memset(record, 0xFF, kSpareBytes);
    }
    return kGood;
}

Json& hidden(Device& device) { return device.section("hidden"); }

}  // namespace

void installHidden(Firmware& firmware) {
    firmware.defaults("hidden", Json{{"updating", false}, {"updates", 0}});

    // From the device: op 0 the size query, op 2 a read.
    firmware.on(Sub::HiddenPart, Direction::ToHost, [](Device& d, Command& c) -> uint8_t {
        switch (c.value16()) {
            case 0: {
                if (c.length < 4) return kCheckCondition;
                putLe32(c.data, hiddenSectors(d));
                return kGood;
            }
            case 2: return readSectors(d, Area::Hidden, c);
            default: return kCheckCondition;
        }
    });
    // To the device: op 1 a write.
    firmware.on(Sub::HiddenPart, Direction::ToDevice, [](Device& d, Command& c) -> uint8_t {
        return c.value16() == 1 ? writeSectors(d, Area::Hidden, c) : kCheckCondition;
    });
    firmware.on(Sub::HiddenPartRdOOB, Direction::ToHost, [](Device& d, Command& c) { return readSpare(d, c); });
    firmware.on(Sub::LimitedHiddenPartRead, Direction::ToHost,
                [](Device& d, Command& c) { return readSectors(d, Area::Limited, c); });
    firmware.on(Sub::LimitedHiddenPartWr, Direction::ToDevice,
                [](Device& d, Command& c) { return writeSectors(d, Area::Limited, c); });

    // Update brackets: an update is opened by someone who may write hidden
    // data, and only an open update can be ended (and is then counted).
    firmware.on(Sub::BeginUpdateData, Direction::ToHost, [](Device& d, Command&) -> uint8_t {
        if (!mayWrite(d)) return kCheckCondition;
        hidden(d)["updating"] = true;
        d.changed();
        return kGood;
    });
    firmware.on(Sub::EndUpdateData, Direction::ToHost, [](Device& d, Command&) -> uint8_t {
        Json& state = hidden(d);
        if (state["updating"] != true) return kCheckCondition;
        state["updating"] = false;
        state["updates"] = count(state, "updates", 0) + 1ull;
        d.changed();
        return kGood;
    });
}

}  // namespace udisk::emulator
