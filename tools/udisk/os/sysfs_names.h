// SPDX-License-Identifier: Apache-2.0
// What the tool takes from sysfs, taken with care: attribute texts are read
// up to a bound, and the node names sysfs gives are used only when they are
// plain names below /dev (the library's Linux backend keeps the same rule).
#pragma once

#include <cstddef>
#include <string_view>

namespace udisk::cli::os::sysfs {

// The most of an attribute that is read: sysfs attributes fit one page; a
// file that is longer (a link planted to /dev/zero) is cut there.
inline constexpr size_t kAttributeBytes = 4096;

// True when `name` names a node directly below /dev: not empty, no "/", not
// "." or "..", no control character, at most 255 bytes.
inline bool plainNodeName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace udisk::cli::os::sysfs
