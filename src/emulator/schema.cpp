// SPDX-License-Identifier: Apache-2.0
// The schema a loaded state must fit. A key that the defaults (or a family's
// optional keys) know must have the type of its default value: a boolean,
// a string, a whole number (an integer default), a number (a fractional
// default), a list whose items fit the default's first item, or an object
// whose known keys fit in turn. Unknown keys are kept and not checked.
// The fault rules have a schema of their own.
#include <string>

#include "emulator/firmware.h"

namespace udisk::emulator {
namespace {

std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

bool fits(const Json& value, const Json& model) {
    switch (model.type()) {
        case Json::value_t::boolean: return value.is_boolean();
        case Json::value_t::string: return value.is_string();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return value.is_number_integer();
        case Json::value_t::number_float: return value.is_number();
        case Json::value_t::array: return value.is_array();
        case Json::value_t::object: return value.is_object();
        default: return true;
    }
}

const char* kindOf(const Json& model) {
    switch (model.type()) {
        case Json::value_t::boolean: return "true or false";
        case Json::value_t::string: return "a string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "a whole number";
        case Json::value_t::number_float: return "a number";
        case Json::value_t::array: return "a list";
        default: return "an object";
    }
}

std::string check(const Json& value, const Json& model, const std::string& path) {
    if (!fits(value, model)) return path + " must be " + kindOf(model);
    if (model.is_array() && !model.empty()) {
        for (size_t i = 0; i < value.size(); ++i) {
            std::string problem = check(value[i], model[0], path + "[" + std::to_string(i) + "]");
            if (!problem.empty()) return problem;
        }
    } else if (model.is_object()) {
        for (auto it = model.begin(); it != model.end(); ++it) {
            auto found = value.find(it.key());
            if (found == value.end()) continue;
            std::string problem = check(*found, it.value(), join(path, it.key()));
            if (!problem.empty()) return problem;
        }
    }
    return {};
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
