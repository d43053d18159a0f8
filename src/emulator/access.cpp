// SPDX-License-Identifier: Apache-2.0
// Password stores (SM3 digests, attempt counters, locks), login and logout,
// the hidden-area openings and the configuration commands.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "emulator/families.h"

namespace udisk::emulator {
namespace {

using protocol::kDigestSize;
constexpr unsigned kDefaultAttempts = 5;

// One password kind: where its store lives and which sub-commands reach it.
struct Kind {
    const char* name;     // key below access.passwords
    Sub present;          // a digest (flag byte kModePresent)
    Sub change;           // old and new digests (flag byte kModeChange); may be the present sub-command
    Sub status;           // status query
    const char* factory;  // the default device's password (see README.md)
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

// The digest of a kind's factory password: computed when a state first lacks
// it (a new device), once per process.
const std::string& factoryDigest(const Kind& kind) {
    static std::mutex mutex;
    static std::map<std::string, std::string> digests;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = digests.find(kind.name);
    if (it == digests.end()) it = digests.emplace(kind.name, sm3Hex(kind.factory)).first;
    return it->second;
}

constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// A whole number of the section as the stores take it: cut to 32 bits as a
// cast would (a damaged -3 counts as 4294967293, as it always has).
uint32_t wrapped(const Json& object, const char* key, uint32_t fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return fallback;
    return it->is_number_unsigned() ? static_cast<uint32_t>(it->get<uint64_t>())
                                    : static_cast<uint32_t>(it->get<int64_t>());
}

void putWrapped(Json& object, const char* key, uint32_t value, uint32_t fallback) {
    if (!object.is_object() || !object.contains(key) || wrapped(object, key, fallback) != value) object[key] = value;
}

// One password kind's store.
struct PasswordStore {
    std::string digest;  // hex, as stored: one that is not 32 bytes of hex matches nothing
    uint32_t attemptsLeft = kDefaultAttempts;
    bool locked = false;
    bool accepted = false;  // the kind's last password operation
};

// access: the password stores and the configuration switches.
struct AccessState : TypedSection {
    uint32_t attempts = kDefaultAttempts;  // a right password resets a store's count to this
    std::array<PasswordStore, kKindCount> stores;
    bool configured = false;
    uint32_t sm1Updates = 0;

    void read(const Json& s) override {
        attempts = wrapped(s, "attempts", kDefaultAttempts);
        static const Json none = Json::object();
        const Json& passwords = s.is_object() && s.contains("passwords") ? s["passwords"] : none;
        for (size_t i = 0; i < kKindCount; ++i) {
            const Json& entry =
                passwords.is_object() && passwords.contains(kKinds[i].name) ? passwords[kKinds[i].name] : none;
            PasswordStore& store = stores[i];
            store.digest = readString(entry, "digest", "");
            store.attemptsLeft = wrapped(entry, "attemptsLeft", attempts);
            store.locked = readBool(entry, "locked", false);
            store.accepted = readBool(entry, "accepted", false);
        }
        configured = readBool(s, "configured", false);
        sm1Updates = wrapped(s, "sm1Updates", 0);
    }
    void write(Json& s) const override {
        if (!s.is_object()) s = Json::object();
        putWrapped(s, "attempts", attempts, kDefaultAttempts);
        Json& passwords = s["passwords"];
        if (!passwords.is_object()) passwords = Json::object();
        for (size_t i = 0; i < kKindCount; ++i) {
            Json& entry = passwords[kKinds[i].name];
            const PasswordStore& store = stores[i];
            putString(entry, "digest", store.digest, "");
            putWrapped(entry, "attemptsLeft", store.attemptsLeft, attempts);
            putBool(entry, "locked", store.locked, false);
            putBool(entry, "accepted", store.accepted, false);
        }
        putBool(s, "configured", configured, false);
        putWrapped(s, "sm1Updates", sm1Updates, 0);
    }
};

AccessState& access(Device& device) { return device.typed<AccessState>(); }
PasswordStore& store(Device& device, const Kind& kind) {
    return access(device).stores[static_cast<size_t>(&kind - kKinds)];
}
Session& session(Device& device) { return device.typed<Session>(); }

// Sets a value of the state and reports a change only when it differs.
template <typename T>
void update(Device& device, T& field, const T& value) {
    if (field == value) return;
    field = value;
    device.changed();
}

// True when `digest` equals the stored one (compared in constant time).
bool matches(const PasswordStore& store, const uint8_t* digest) {
    std::vector<uint8_t> stored = fromHex(store.digest);
    const bool same = stored.size() == kDigestSize && CRYPTO_memcmp(stored.data(), digest, kDigestSize) == 0;
    OPENSSL_cleanse(stored.data(), stored.size());
    return same;
}

// Checks a presented digest against the store: a right one resets the
// counter, a wrong one counts down and locks the store at zero. A locked
// store refuses every digest.
bool verify(Device& device, const Kind& kind, const uint8_t* digest) {
    PasswordStore& entry = store(device, kind);
    bool accepted = false;
    if (!entry.locked) {
        if (matches(entry, digest)) {
            accepted = true;
            update(device, entry.attemptsLeft, access(device).attempts);
        } else {
            const uint32_t left = entry.attemptsLeft > 0 ? entry.attemptsLeft - 1 : 0;
            update(device, entry.attemptsLeft, left);
            if (left == 0) update(device, entry.locked, true);
        }
    }
    update(device, entry.accepted, accepted);
    return accepted;
}

// What an accepted password of `kind` opens.
void open(Device& device, const Kind& kind) {
    Session& s = session(device);
    const Session before = s;
    if (std::strcmp(kind.name, "user") == 0) {
        s.loggedIn = true;
    } else if (std::strcmp(kind.name, "hideRW") == 0) {
        s.hiddenAccess = Session::Hidden::ReadWrite;
    } else if (std::strcmp(kind.name, "hideR") == 0) {
        if (s.hiddenAccess != Session::Hidden::ReadWrite) s.hiddenAccess = Session::Hidden::Read;
    }
    if (s.loggedIn != before.loggedIn || s.hiddenAccess != before.hiddenAccess) device.changed();
}

bool encryptedPartitionPresent(Device& device) {
    return (device.typed<PartitionState>().flags & protocol::kEncryptedPartition) != 0;
}

uint8_t presentPassword(Device& device, const Kind& kind, Command& c) {
    if (c.length != kDigestSize || c.data == nullptr) return kCheckCondition;
    if (std::strcmp(kind.name, "user") == 0 && !encryptedPartitionPresent(device)) return kCheckCondition;
    if (verify(device, kind, c.data)) open(device, kind);
    return kGood;
}

uint8_t changePassword(Device& device, const Kind& kind, Command& c) {
    if (c.length != protocol::kChangeBlockSize || c.data == nullptr) return kCheckCondition;
    if (std::strcmp(kind.name, "user") == 0 && !encryptedPartitionPresent(device)) return kCheckCondition;
    if (verify(device, kind, c.data))
        update(device, store(device, kind).digest, toHex(c.data + kDigestSize, kDigestSize));
    return kGood;
}

// The result of the kind's last password operation.
uint8_t status(Device& device, const Kind& kind, Command& c) {
    const PasswordStore& entry = store(device, kind);
    uint8_t answer[protocol::kStatusSize] = {};
    answer[protocol::kStatusResultByte] = entry.accepted ? protocol::kStatusAccepted : 0x00;
    answer[protocol::kStatusCountByte] = static_cast<uint8_t>(std::min<uint32_t>(entry.attemptsLeft, 255));
    answer[protocol::kStatusLockByte] = entry.locked ? protocol::kStatusLocked : 0x00;
    if (c.data) std::memcpy(c.data, answer, std::min<uint32_t>(c.length, sizeof answer));
    return kGood;
}

uint8_t closeHidden(Device& device, Session::Hidden opened) {
    Session& s = session(device);
    if (s.hiddenAccess == opened) {
        s.hiddenAccess = Session::Hidden::Closed;
        device.changed();
    }
    return kGood;
}

// A password store. The factory digests are no defaults: they are computed
// only for a state that lacks them (the completion below). The schema still
// wants a digest to be a string.
constexpr StateKey kStoreKeys[] = {
    state::flag("accepted", false),
    state::whole("attemptsLeft", kDefaultAttempts),
    state::optional(state::text("digest", "")),
    state::flag("locked", false),
};
constexpr StateKey kPasswordKeys[] = {
    state::object("admin", kStoreKeys),  state::object("config", kStoreKeys), state::object("hideR", kStoreKeys),
    state::object("hideRW", kStoreKeys), state::object("user", kStoreKeys),
};
constexpr StateKey kAccessKeys[] = {
    state::whole("attempts", kDefaultAttempts),
    state::flag("configured", false),
    state::object("passwords", kPasswordKeys),
    state::whole("sm1Updates", 0),
};
static_assert(state::inKeyOrder(kAccessKeys));

// One store for each kind, and no other.
constexpr bool storesMatchKinds() {
    if (std::size(kPasswordKeys) != kKindCount) return false;
    for (const Kind& kind : kKinds) {
        if (std::none_of(std::begin(kPasswordKeys), std::end(kPasswordKeys),
                         [&](const StateKey& key) { return std::string_view(key.name) == kind.name; })) {
            return false;
        }
    }
    return true;
}
static_assert(storesMatchKinds());

}  // namespace

void installAccess(Firmware& firmware) {
    firmware.defaults("access", kAccessKeys);
    firmware.typed<AccessState>("access");
    firmware.completes("access", [](Json& section) {
        if (!section.is_object() || !section["passwords"].is_object()) return;
        for (const Kind& kind : kKinds) {
            Json& entry = section["passwords"][kind.name];
            if (entry.is_object() && !entry.contains("digest")) entry["digest"] = factoryDigest(kind);
        }
    });

    for (const Kind& kind : kKinds) {
        if (kind.change != kind.present) {
            firmware.on(
                kind.present, Direction::ToDevice,
                [&kind](Device& d, Command& c) { return presentPassword(d, kind, c); }, true);
            firmware.on(
                kind.change, Direction::ToDevice, [&kind](Device& d, Command& c) { return changePassword(d, kind, c); },
                true);
        } else {
            // One sub-command for both forms: the flag byte tells them apart.
            firmware.on(
                kind.present, Direction::ToDevice,
                [&kind](Device& d, Command& c) {
                    if (c.flag() == protocol::kModePresent) return presentPassword(d, kind, c);
                    if (c.flag() == protocol::kModeChange) return changePassword(d, kind, c);
                    return kCheckCondition;
                },
                true);
        }
        firmware.on(kind.status, Direction::ToHost, [&kind](Device& d, Command& c) { return status(d, kind, c); });
    }

    // Logout.
    firmware.on(Sub::Logout, Direction::ToHost, [](Device& d, Command&) {
        if (session(d).loggedIn) {
            session(d).loggedIn = false;
            d.changed();
        }
        return kGood;
    });
    // Close the read-only / read-write opening of the hidden area.
    firmware.on(Sub::CloseHideR, Direction::ToHost,
                [](Device& d, Command&) { return closeHidden(d, Session::Hidden::Read); });
    firmware.on(Sub::CloseHideRW, Direction::ToHost,
                [](Device& d, Command&) { return closeHidden(d, Session::Hidden::ReadWrite); });
    // Configuration finished.
    firmware.on(Sub::ConfigOver, Direction::ToHost, [](Device& d, Command&) {
        update(d, access(d).configured, true);
        return kGood;
    });
    // SM1 update started (counted modulo 2^32).
    firmware.on(Sub::UpdateSM1, Direction::ToHost, [](Device& d, Command&) {
        update(d, access(d).sm1Updates, access(d).sm1Updates + 1);
        return kGood;
    });
    // Disk initialisation; byte 0 reports it done.
    firmware.on(Sub::InitUDisk, Direction::ToHost, [](Device&, Command& c) {
        if (c.data && c.length > 0) c.data[0] = protocol::kInitDone;
        return kGood;
    });
}

}  // namespace udisk::emulator
