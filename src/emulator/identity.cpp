// SPDX-License-Identifier: Apache-2.0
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

using Identity = IdentityState;
using protocol::writeLe;

// Copies as much of `bytes` as the data phase holds.
uint8_t answer(Command& command, const uint8_t* bytes, size_t count) {
    // A shorter data phase gets the first bytes of the answer and still succeeds. Bytes past the
    // answer are not written here, so a caller that must fill a longer phase does that itself, as
    // answerValue does.
    if (command.length < count) count = command.length;
    // With nothing to copy, either pointer may be null, and memcpy does not allow a null pointer
    // even for a size of zero.
    if (count) std::memcpy(command.data, bytes, count);
    return kGood;
}

// A 32-bit answer: the only bytes a value query's data phase carries, so
// its phase is answered whole here instead of being cleared first.
uint8_t answerValue(Command& command, uint32_t value) {
    uint8_t bytes[protocol::kValueSize];
    writeLe(bytes, value);
    answer(command, bytes, sizeof bytes);
    // Clears the rest of a longer phase. For example, the value 0x00010000 in an 8-byte phase goes
    // out as 00 00 01 00 and then four zero bytes.
    if (command.length > sizeof bytes) std::memset(command.data + sizeof bytes, 0, command.length - sizeof bytes);
    return kGood;
}

// Up to 15 UTF-16LE characters into a 32-byte field.
void putString(uint8_t* field, const std::string& utf8) {
    std::u16string text = unicode::utf8ToUtf16(utf8);
    // The limit counts UTF-16 units, so a character stored as a surrogate pair uses two of them.
    // Neither padding nor an end mark is written: a short string ends properly only because the
    // caller hands in a zeroed field.
    for (size_t i = 0; i < text.size() && i < protocol::kStringUnits; ++i) {
        writeLe(field + 2 * i, static_cast<uint16_t>(text[i]));
    }
}

// The provisioning handlers change this same object, so looking it up on each command lets the
// next query answer with the new identity.
Identity& identity(Device& device) { return device.typed<Identity>(); }

}  // namespace

void IdentityState::read(const Json& s) {
    vendor = readString(s, "vendor", "");
    product = readString(s, "product", "");
    serial = readString(s, "serial", "");
    tag = readString(s, "tag", "");
    // Only the low 16 bits are kept: a stored 0x11234 becomes 0x1234. The next write then finds a
    // different number in the section and replaces it.
    vid = static_cast<uint16_t>(readU32(s, "vid", 0));
    pid = static_cast<uint16_t>(readU32(s, "pid", 0));
    // readHex pads or cuts to the given size, so both byte fields have a fixed length whatever the
    // state holds.
    chipId = readHex(s, "chipId", protocol::kChipIdSize);
    firmwareVersion = readHex(s, "firmwareVersion", protocol::kFirmwareVersionSize);
    sectors = readU32(s, "sectors", kDefaultSectors);
    lunIndex = readU32(s, "lunIndex", kDefaultLunIndex);
}

// Each fallback here must be the one read uses for the same key. Otherwise a put function could
// take an unusable stored value for the current one, or the reverse.
void IdentityState::write(Json& s) const {
    putString(s, "vendor", vendor, "");
    putString(s, "product", product, "");
    putString(s, "serial", serial, "");
    putString(s, "tag", tag, "");
    putU32(s, "vid", vid, 0);
    putU32(s, "pid", pid, 0);
    putHex(s, "chipId", chipId);
    putHex(s, "firmwareVersion", firmwareVersion);
    putU32(s, "sectors", sectors, kDefaultSectors);
    putU32(s, "lunIndex", lunIndex, kDefaultLunIndex);
}

// These are the values a missing key is filled with, and they differ from the fallbacks in
// IdentityState::read: a missing "vid" is filled in as 0x1234, while a read that finds no usable
// number yields 0.
constexpr StateKey kIdentityKeys[] = {
    state::text("chipId", "5544534B56303031"),
    state::text("firmwareVersion", "56312E302E302E31"),
    state::whole("lunIndex", IdentityState::kDefaultLunIndex),
    state::whole("pid", 0x5678),
    state::text("product", "Virtual UDisk"),
    state::whole("sectors", IdentityState::kDefaultSectors),
    state::text("serial", "VUD000001"),
    state::text("tag", UDISK_DEVICE_TAG),
    state::text("vendor", "UDiskApi"),
    state::whole("vid", 0x1234),
};
// A new key has to go in at its sorted place, or the build stops here.
static_assert(state::inKeyOrder(kIdentityKeys));

void installIdentity(Firmware& firmware) {
    firmware.defaults("identity", kIdentityKeys);
    firmware.typed<IdentityState>("identity");

    // Both value queries can be registered as filling because answerValue writes every byte of the
    // phase. The handlers below that use answer alone may leave a tail unwritten, so they are
    // registered with on.
    firmware.onFilling(Sub::GetTotalSectorCnt, Direction::ToHost,
                       [](Device& d, Command& c) { return answerValue(c, identity(d).sectors); });
    firmware.onFilling(Sub::GetLunIdx, Direction::ToHost,
                       [](Device& d, Command& c) { return answerValue(c, identity(d).lunIndex); });
    firmware.on(Sub::GetChipid, Direction::ToHost, [](Device& d, Command& c) {
        const std::vector<uint8_t>& id = identity(d).chipId;
        return answer(c, id.data(), id.size());
    });
    firmware.on(Sub::GetFirmwareVersion, Direction::ToHost, [](Device& d, Command& c) {
        const std::vector<uint8_t>& version = identity(d).firmwareVersion;
        return answer(c, version.data(), version.size());
    });
    firmware.on(Sub::GetDevVidPidSn, Direction::ToHost, [](Device& d, Command& c) {
        // Starts zeroed, so a short serial number is followed by zero bytes.
        uint8_t block[protocol::kVidPidSnSize] = {};
        const Identity& id = identity(d);
        writeLe(block + protocol::kPidOffset, id.pid);
        writeLe(block + protocol::kVidOffset, id.vid);
        // A serial number as long as its field fills it with no zero byte after it; the nine
        // characters of the default do just that. A longer one is cut.
        std::memcpy(block + protocol::kSerialOffset, id.serial.data(),
                    id.serial.size() < protocol::kSerialSize ? id.serial.size() : protocol::kSerialSize);
        return answer(c, block, sizeof block);
    });
    firmware.on(Sub::GetDevVenderProduct, Direction::ToHost, [](Device& d, Command& c) {
        // putString relies on this zeroing for the unused end of both fields.
        uint8_t block[protocol::kStringBlockSize] = {};
        putString(block, identity(d).vendor);
        putString(block + protocol::kStringFieldSize, identity(d).product);
        return answer(c, block, sizeof block);
    });
    firmware.on(Sub::IsQueltDev, Direction::ToHost, [](Device& d, Command& c) {
        uint8_t tag[protocol::kTagSize] = {};
        const std::string& text = identity(d).tag;
        // A long tag is cut and a short one keeps the zeros after it, so the answer built here has
        // the same size for any text.
        std::memcpy(tag, text.data(), text.size() < protocol::kTagSize ? text.size() : protocol::kTagSize);
        return answer(c, tag, sizeof tag);
    });
}

}  // namespace udisk::emulator
