// SPDX-License-Identifier: Apache-2.0
// Provisioning of the USB identity and strings (answered back by the identity
// family from the same section), and the two resets.
#include <string>

#include "common/unicode.h"
#include "emulator/families.h"

namespace udisk::emulator {
namespace {

// A UTF-16LE string field: up to 15 characters, ended by the first zero one.
std::string takeString(const uint8_t* field) {
    std::u16string text;
    for (size_t i = 0; i < protocol::kStringUnits; ++i) {
        const char16_t unit = protocol::readLe<uint16_t>(field + 2 * i);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return unicode::utf16ToUtf8(text);
}

// A reset keeps what the flash holds and ends what the device keeps while
// powered: login, opened hidden areas, an open update.
uint8_t reset(Device& d) {
    Session& session = d.typed<Session>();
    HiddenState& hidden = d.typed<HiddenState>();
    if (session.loggedIn || session.hiddenAccess != Session::Hidden::Closed || hidden.updating) {
        session.loggedIn = false;
        session.hiddenAccess = Session::Hidden::Closed;
        hidden.updating = false;
        d.changed();
    }
    return kGood;
}

}  // namespace

void installProvisioning(Firmware& firmware) {
    // Identity block: pid, vid (16-bit LE), serial number of up to 9 ASCII
    // characters ending at the first zero byte.
    constexpr Sub kIdentity = Sub::SetPidVidSnVersionVendorProductdescriptor;
    firmware.on(kIdentity, Direction::ToDevice, [](Device& d, Command& c) -> uint8_t {
        if (c.length != protocol::kIdentityBlockSize) return kCheckCondition;
        std::string serial;
        const size_t serialEnd = protocol::kSerialOffset + protocol::kSerialSize;
        for (size_t i = protocol::kSerialOffset; i < serialEnd && c.data[i] != 0; ++i) {
            if (c.data[i] < 0x20 || c.data[i] > 0x7E) return kCheckCondition;  // printable ASCII only
            serial.push_back(static_cast<char>(c.data[i]));
        }
        IdentityState& identity = d.typed<IdentityState>();
        const auto pid = protocol::readLe<uint16_t>(c.data + protocol::kPidOffset);
        const auto vid = protocol::readLe<uint16_t>(c.data + protocol::kVidOffset);
        if (identity.pid != pid || identity.vid != vid || identity.serial != serial) {
            identity.pid = pid;
            identity.vid = vid;
            identity.serial = serial;
            d.changed();
        }
        return kGood;
    });
    // String block: vendor at bytes 0-31, product at 32-63, UTF-16LE.
    firmware.on(Sub::SetVendorProductdescriptor, Direction::ToDevice, [](Device& d, Command& c) -> uint8_t {
        if (c.length != protocol::kStringBlockSize) return kCheckCondition;
        IdentityState& identity = d.typed<IdentityState>();
        std::string vendor = takeString(c.data), product = takeString(c.data + protocol::kStringFieldSize);
        if (identity.vendor != vendor || identity.product != product) {
            identity.vendor = std::move(vendor);
            identity.product = std::move(product);
            d.changed();
        }
        return kGood;
    });
    firmware.on(Sub::USBReset, Direction::ToHost, [](Device& d, Command&) { return reset(d); });
    firmware.on(Sub::ChipReset, Direction::ToHost, [](Device& d, Command&) { return reset(d); });
}

}  // namespace udisk::emulator
