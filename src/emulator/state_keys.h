// SPDX-License-Identifier: Apache-2.0
// The default of a state section and the schema a loaded section must fit,
// as one constant table: each key with its default value, whose type is the
// type the key must have when present. A family writes its table as
// constants (no JSON is built until a state needs a default filled in), in
// byte order of the keys, which is the order a state is checked in:
//
//     constexpr StateKey kCdromKeys[] = {state::whole("restoreSectors", 1048576u), state::whole("sectors", 2097152u)};
//     static_assert(state::inKeyOrder(kCdromKeys));
//     firmware.defaults("cdrom", kCdromKeys);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace udisk::emulator {

struct StateKey {
    // The JSON type of the default: a loaded value must be true or false, a
    // whole number (Integer and Unsigned, signed and unsigned defaults), any
    // number, a string, a list or an object.
    enum class Type : uint8_t { Boolean, Integer, Unsigned, Number, String, List, Object };

    const char* name = nullptr;  // none for a list's item
    Type type = Type::Object;
    bool optional = false;  // only checked when present, never filled in
    bool boolean = false;
    int64_t integer = 0;
    uint64_t whole = 0;
    double number = 0;
    const char* text = "";
    // An object's keys (`count` of them); a list's item, of which the
    // default list holds `count` copies (none: the items are not checked).
    const StateKey* keys = nullptr;
    size_t count = 0;
};

namespace state {

constexpr StateKey flag(const char* name, bool value) {
    StateKey key{name, StateKey::Type::Boolean};
    key.boolean = value;
    return key;
}

// A whole number of the default's own signedness, as JSON keeps it.
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) constexpr StateKey whole(const char* name, T value) {
    StateKey key{name, std::is_signed_v<T> ? StateKey::Type::Integer : StateKey::Type::Unsigned};
    if constexpr (std::is_signed_v<T>) {
        key.integer = value;
    } else {
        key.whole = value;
    }
    return key;
}

constexpr StateKey number(const char* name, double value) {
    StateKey key{name, StateKey::Type::Number};
    key.number = value;
    return key;
}

constexpr StateKey text(const char* name, const char* value) {
    StateKey key{name, StateKey::Type::String};
    key.text = value;
    return key;
}

template <size_t N>
constexpr StateKey object(const char* name, const StateKey (&keys)[N]) {
    StateKey key{name, StateKey::Type::Object};
    key.keys = keys;
    key.count = N;
    return key;
}

// `length` copies of `item` (whose name is not used).
constexpr StateKey list(const char* name, const StateKey& item, size_t length) {
    StateKey key{name, StateKey::Type::List};
    key.keys = &item;
    key.count = length;
    return key;
}

constexpr StateKey emptyList(const char* name) { return StateKey{name, StateKey::Type::List}; }

// A key a section holds only at times: checked when present, not filled in.
constexpr StateKey optional(StateKey key) {
    key.optional = true;
    return key;
}

// The keys of every object below `key` are in byte order, each once.
constexpr bool inKeyOrder(const StateKey& key) {
    if (key.type != StateKey::Type::Object) return true;
    for (size_t i = 0; i < key.count; ++i) {
        if (i > 0 && !(std::string_view(key.keys[i - 1].name) < std::string_view(key.keys[i].name))) return false;
        if (!inKeyOrder(key.keys[i])) return false;
    }
    return true;
}

template <size_t N>
constexpr bool inKeyOrder(const StateKey (&keys)[N]) {
    return inKeyOrder(object("", keys));
}

}  // namespace state
}  // namespace udisk::emulator
