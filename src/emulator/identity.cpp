// Identity answers: capacity, LUN index, chip id, firmware version, USB
// identity, strings and the maker's tag.
#include <cstring>

#include "common/unicode.h"
#include "emulator/families.h"

#ifndef UDISK_DEVICE_TAG
#error "UDISK_DEVICE_TAG must be set by the build"
#endif

namespace udisk::emulator {
namespace {

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies as much of `bytes` as the data phase holds.
uint8_t answer(Command& command, const uint8_t* bytes, size_t count) {
    if (command.length < count) count = command.length;
    if (count) std::memcpy(command.data, bytes, count);
    return kGood;
}

uint8_t answerValue(Command& command, uint32_t value) {
    uint8_t bytes[4];
    putLe32(bytes, value);
    return answer(command, bytes, sizeof bytes);
}

// Up to 15 UTF-16LE characters into a 32-byte field.
void putString(uint8_t* field, const std::string& utf8) {
    std::u16string text = unicode::utf8ToUtf16(utf8);
    for (size_t i = 0; i < text.size() && i < 15; ++i) {
        field[2 * i] = static_cast<uint8_t>(text[i]);
        field[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

Json& identity(Device& device) { return device.section("identity"); }

}  // namespace

void installIdentity(Firmware& firmware) {
    firmware.defaults("identity", Json{{"vendor", "UDiskApi"},
                                       {"product", "Virtual UDisk"},
                                       {"vid", 0x1234},
                                       {"pid", 0x5678},
                                       {"serial", "VUD000001"},
                                       {"chipId", "5544534B56303031"},
                                       {"firmwareVersion", "56312E302E302E31"},
                                       {"sectors", 7864320},
                                       {"lunIndex", 1},
                                       {"tag", UDISK_DEVICE_TAG}});

    firmware.on(Sub::GetTotalSectorCnt, Direction::ToHost, [](Device& d, Command& c) {
        return answerValue(c, identity(d).value("sectors", 0u));
    });
    firmware.on(Sub::GetLunIdx, Direction::ToHost, [](Device& d, Command& c) {
        return answerValue(c, identity(d).value("lunIndex", 0u));
    });
    firmware.on(Sub::GetChipid, Direction::ToHost, [](Device& d, Command& c) {
        std::vector<uint8_t> id = fromHex(identity(d).value("chipId", ""));
        id.resize(8);
        return answer(c, id.data(), id.size());
    });
    firmware.on(Sub::GetFirmwareVersion, Direction::ToHost, [](Device& d, Command& c) {
        std::vector<uint8_t> version = fromHex(identity(d).value("firmwareVersion", ""));
        version.resize(8);
        return answer(c, version.data(), version.size());
    });
    firmware.on(Sub::GetDevVidPidSn, Direction::ToHost, [](Device& d, Command& c) {
        uint8_t block[48] = {};
        Json& id = identity(d);
        uint16_t pid = id.value("pid", 0), vid = id.value("vid", 0);
        block[0] = static_cast<uint8_t>(pid);
        block[1] = static_cast<uint8_t>(pid >> 8);
        block[2] = static_cast<uint8_t>(vid);
        block[3] = static_cast<uint8_t>(vid >> 8);
        std::string serial = id.value("serial", "");
        std::memcpy(block + 4, serial.data(), serial.size() < 9 ? serial.size() : 9);
        return answer(c, block, sizeof block);
    });
    firmware.on(Sub::GetDevVenderProduct, Direction::ToHost, [](Device& d, Command& c) {
        uint8_t block[64] = {};
        putString(block, identity(d).value("vendor", ""));
        putString(block + 32, identity(d).value("product", ""));
        return answer(c, block, sizeof block);
    });
    firmware.on(Sub::IsQueltDev, Direction::ToHost, [](Device& d, Command& c) {
        uint8_t tag[5] = {};
        std::string text = identity(d).value("tag", "");
        std::memcpy(tag, text.data(), text.size() < 5 ? text.size() : 5);
        return answer(c, tag, sizeof tag);
    });
}

}  // namespace udisk::emulator
