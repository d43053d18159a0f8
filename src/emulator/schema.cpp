// SPDX-License-Identifier: Apache-2.0
// The schema a loaded state must fit, and the defaults that fill it in, from
// the families' tables (state_keys.h). A key that the tables know must have
// the type of its default value: a boolean, a string, a whole number (an
// integer default), a number (a fractional default), a list whose items fit
// the default's item, or an object whose known keys fit in turn. Unknown
// keys are kept and not checked. The fault rules have a schema of their own.
#include <string>

#include "emulator/firmware.h"

namespace udisk::emulator {
namespace {

std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

using Type = StateKey::Type;

bool fits(const Json& value, const StateKey& model) {
    switch (model.type) {
        case Type::Boolean: return value.is_boolean();
        case Type::String: return value.is_string();
        case Type::Integer:
        case Type::Unsigned: return value.is_number_integer();
        case Type::Number: return value.is_number();
        case Type::List: return value.is_array();
        case Type::Object: return value.is_object();
    }
    return true;
}

const char* kindOf(const StateKey& model) {
    switch (model.type) {
        case Type::Boolean: return "true or false";
        case Type::String: return "a string";
        case Type::Integer:
        case Type::Unsigned: return "a whole number";
        case Type::Number: return "a number";
        case Type::List: return "a list";
        case Type::Object: break;
    }
    return "an object";
}

std::string check(const Json& value, const StateKey& model, const std::string& path) {
    if (!fits(value, model)) return path + " must be " + kindOf(model);
    if (model.type == Type::List && model.keys) {
        for (size_t i = 0; i < value.size(); ++i) {
            std::string problem = check(value[i], *model.keys, path + "[" + std::to_string(i) + "]");
            if (!problem.empty()) return problem;
        }
    } else if (model.type == Type::Object) {
        for (size_t k = 0; k < model.count; ++k) {
            const StateKey& key = model.keys[k];
            auto found = value.find(key.name);
            if (found == value.end()) continue;
            std::string problem = check(*found, key, join(path, key.name));
            if (!problem.empty()) return problem;
        }
    }
    return {};
}

// The default value of `key` as JSON (an object without its optional keys).
Json make(const StateKey& key) {
    switch (key.type) {
        case Type::Boolean: return key.boolean;
        case Type::Integer: return key.integer;
        case Type::Unsigned: return key.whole;
        case Type::Number: return key.number;
        case Type::String: return key.text;
        case Type::List: {
            Json list = Json::array();
            for (size_t i = 0; i < key.count; ++i) list.push_back(make(*key.keys));
            return list;
        }
        case Type::Object: break;
    }
    Json object = Json::object();
    for (size_t k = 0; k < key.count; ++k) {
        if (!key.keys[k].optional) object[key.keys[k].name] = make(key.keys[k]);
    }
    return object;
}

// Adds what `model` (an object) has and `value` lacks, recursively through objects.
void fill(Json& value, const StateKey& model) {
    if (!value.is_object()) return;
    for (size_t k = 0; k < model.count; ++k) {
        const StateKey& key = model.keys[k];
        if (key.optional) continue;
        auto found = value.find(key.name);
        if (found == value.end()) {
            value[key.name] = make(key);
        } else if (key.type == Type::Object) {
            fill(*found, key);
        }
    }
}

// A fault rule: numbers are whole, "action" a string, "disk" a name or true.
std::string checkFault(const Json& rule, const std::string& path) {
    if (!rule.is_object()) return path + " must be an object";
    for (const char* key : {"request", "sub", "status", "error", "count"}) {
        auto it = rule.find(key);
        if (it != rule.end() && !it->is_number_integer()) return join(path, key) + " must be a whole number";
    }
    if (auto it = rule.find("action"); it != rule.end() && !it->is_string()) {
        return join(path, "action") + " must be a string";
    }
    if (auto it = rule.find("disk"); it != rule.end() && !it->is_string() && *it != true) {
        return join(path, "disk") + " must be a string or true";
    }
    return {};
}

}  // namespace

Json Firmware::defaultState() const { return make(schema_); }

void Firmware::fillDefaults(Json& state) const { fill(state, schema_); }

std::string Device::checkState(const Json& state) const {
    if (!state.is_object()) return "the state must be a JSON object";
    if (auto it = state.find("format"); it != state.end() && *it != kStateFormat) {
        return "format must be " + std::to_string(kStateFormat) + " (an unknown format)";
    }
    if (std::string problem = check(state, firmware_.schema(), ""); !problem.empty()) return problem;
    if (auto faults = state.find("faults"); faults != state.end()) {
        for (size_t i = 0; i < faults->size(); ++i) {
            std::string problem = checkFault((*faults)[i], "faults[" + std::to_string(i) + "]");
            if (!problem.empty()) return problem;
        }
    }
    return {};
}

}  // namespace udisk::emulator
