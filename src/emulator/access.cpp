// Password stores (SM3 digests, attempt counters, locks), login and logout,
// the hidden-area openings and the configuration commands.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "emulator/families.h"

namespace udisk::emulator {
namespace {

constexpr uint32_t kDigestSize = 32;
constexpr unsigned kDefaultAttempts = 5;

// One password kind: where its store lives and which sub-commands reach it.
struct Kind {
    const char* name;    // key below access.passwords
    Sub present;         // 32-byte digest (byte 9 = 0)
    Sub change;          // 64-byte old and new digests (byte 9 = 1); may be the present sub-command
    Sub status;          // status query
    const char* factory; // the default device's password (see README.md)
};

// Factory passwords of the default device. Only their SM3 digests enter the
// state, where they are settings like any other value.
constexpr Kind kKinds[] = {
    {"user", Sub::Login, Sub::ChangePasswd, Sub::UserStatus, "user1234"},
    {"hideR", Sub::HideRPassword, Sub::HideRPassword, Sub::HideRStatus, "hider123"},
    {"hideRW", Sub::HideRWPassword, Sub::HideRWPassword, Sub::HideRWStatus, "hiderw12"},
    {"admin", Sub::AdministratorPassword, Sub::AdministratorPassword, Sub::AdministratorStatus, "admin123"},
    {"config", Sub::ConfiguratorPassword, Sub::ConfiguratorPassword, Sub::ConfiguratorStatus, "config12"},
};

std::string sm3Hex(const std::string& text) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sm3(), nullptr) != 1) return {};
    std::string hex = toHex(digest, size);
    OPENSSL_cleanse(digest, sizeof digest);
    return hex;
}

Json& access(Device& device) { return device.section("access"); }
Json& store(Device& device, const Kind& kind) { return access(device)["passwords"][kind.name]; }
Json& session(Device& device) { return device.section("session"); }

unsigned maxAttempts(Device& device) { return access(device).value("attempts", kDefaultAttempts); }

// True when `digest` equals the stored one (compared in constant time).
bool matches(const Json& entry, const uint8_t* digest) {
    std::vector<uint8_t> stored = fromHex(entry.value("digest", ""));
    const bool same = stored.size() == kDigestSize && CRYPTO_memcmp(stored.data(), digest, kDigestSize) == 0;
    OPENSSL_cleanse(stored.data(), stored.size());
    return same;
}

// Checks a presented digest against the store: a right one resets the
// counter, a wrong one counts down and locks the store at zero. A locked
// store refuses every digest.
bool verify(Device& device, const Kind& kind, const uint8_t* digest) {
    Json& entry = store(device, kind);
    bool accepted = false;
    if (!entry.value("locked", false)) {
        if (matches(entry, digest)) {
            accepted = true;
            entry["attemptsLeft"] = maxAttempts(device);
        } else {
            unsigned left = entry.value("attemptsLeft", maxAttempts(device));
            left = left > 0 ? left - 1 : 0;
            entry["attemptsLeft"] = left;
            if (left == 0) entry["locked"] = true;
        }
    }
    entry["accepted"] = accepted;
    device.changed();
    return accepted;
}

// What an accepted password of `kind` opens.
void open(Device& device, const Kind& kind) {
    Json& s = session(device);
    if (std::strcmp(kind.name, "user") == 0) {
        s["loggedIn"] = true;
    } else if (std::strcmp(kind.name, "hideRW") == 0) {
        s["hiddenAccess"] = "readwrite";
    } else if (std::strcmp(kind.name, "hideR") == 0) {
        if (s.value("hiddenAccess", "closed") != "readwrite") s["hiddenAccess"] = "read";
    }
}

bool encryptedPartitionPresent(Device& device) {
    return (device.section("partition").value("flags", 0u) & 0x01) != 0;
}

uint8_t presentPassword(Device& device, const Kind& kind, Command& c) {
    if (c.length != kDigestSize || c.data == nullptr) return kCheckCondition;
    if (std::strcmp(kind.name, "user") == 0 && !encryptedPartitionPresent(device)) return kCheckCondition;
    if (verify(device, kind, c.data)) open(device, kind);
    return kGood;
}

uint8_t changePassword(Device& device, const Kind& kind, Command& c) {
    if (c.length != 2 * kDigestSize || c.data == nullptr) return kCheckCondition;
    if (std::strcmp(kind.name, "user") == 0 && !encryptedPartitionPresent(device)) return kCheckCondition;
    if (verify(device, kind, c.data)) store(device, kind)["digest"] = toHex(c.data + kDigestSize, kDigestSize);
    return kGood;
}

// The result of the kind's last password operation.
uint8_t status(Device& device, const Kind& kind, Command& c) {
    const Json& entry = store(device, kind);
    const unsigned left = std::min(entry.value("attemptsLeft", maxAttempts(device)), 255u);
    uint8_t answer[4] = {static_cast<uint8_t>(entry.value("accepted", false) ? protocol::kStatusAccepted : 0x00),
                         static_cast<uint8_t>(left),
                         static_cast<uint8_t>(entry.value("locked", false) ? protocol::kStatusLocked : 0x00), 0};
    if (c.data) std::memcpy(c.data, answer, std::min<uint32_t>(c.length, sizeof answer));
    return kGood;
}

uint8_t closeHidden(Device& device, const char* opened) {
    Json& s = session(device);
    if (s.value("hiddenAccess", "closed") == opened) {
        s["hiddenAccess"] = "closed";
        device.changed();
    }
    return kGood;
}

}  // namespace

void installAccess(Firmware& firmware) {
    Json passwords = Json::object();
    for (const Kind& kind : kKinds) {
        passwords[kind.name] = Json{{"digest", sm3Hex(kind.factory)},
                                    {"attemptsLeft", kDefaultAttempts},
                                    {"locked", false},
                                    {"accepted", false}};
    }
    firmware.defaults("access", Json{{"attempts", kDefaultAttempts},
                                     {"passwords", passwords},
                                     {"configured", false},
                                     {"sm1Updates", 0}});

    for (const Kind& kind : kKinds) {
        if (kind.change != kind.present) {
            firmware.on(kind.present, Direction::ToDevice,
                        [&kind](Device& d, Command& c) { return presentPassword(d, kind, c); }, true);
            firmware.on(kind.change, Direction::ToDevice,
                        [&kind](Device& d, Command& c) { return changePassword(d, kind, c); }, true);
        } else {
            // One sub-command for both forms: byte 9 tells them apart.
            firmware.on(kind.present, Direction::ToDevice, [&kind](Device& d, Command& c) {
                if (c.byte(9) == 0) return presentPassword(d, kind, c);
                if (c.byte(9) == 1) return changePassword(d, kind, c);
                return kCheckCondition;
            }, true);
        }
        firmware.on(kind.status, Direction::ToHost, [&kind](Device& d, Command& c) { return status(d, kind, c); });
    }

    // Logout.
    firmware.on(Sub::Logout, Direction::ToHost, [](Device& d, Command&) {
        session(d)["loggedIn"] = false;
        d.changed();
        return kGood;
    });
    // Close the read-only / read-write opening of the hidden area.
    firmware.on(Sub::CloseHideR, Direction::ToHost, [](Device& d, Command&) { return closeHidden(d, "read"); });
    firmware.on(Sub::CloseHideRW, Direction::ToHost, [](Device& d, Command&) { return closeHidden(d, "readwrite"); });
    // Configuration finished.
    firmware.on(Sub::ConfigOver, Direction::ToHost, [](Device& d, Command&) {
        access(d)["configured"] = true;
        d.changed();
        return kGood;
    });
    // SM1 update started.
    firmware.on(Sub::UpdateSM1, Direction::ToHost, [](Device& d, Command&) {
        access(d)["sm1Updates"] = access(d).value("sm1Updates", 0u) + 1;
        d.changed();
        return kGood;
    });
    // Disk initialisation; byte 0 = 1 reports it done.
    firmware.on(Sub::InitUDisk, Direction::ToHost, [](Device&, Command& c) {
        if (c.data && c.length > 0) c.data[0] = 1;
        return kGood;
    });
}

}  // namespace udisk::emulator
