// SPDX-License-Identifier: Apache-2.0
// What the system's device tree (sysfs) says, taken with care: attribute
// texts are read up to a bound, and the names of device nodes it gives are
// used only when they are plain names below /dev. Pure code, shared by the
// library's Linux backend and the udisk tool.
#pragma once

#include <cstddef>
#include <string_view>

namespace udisk::sysfs_text {

// The most of an attribute that is read: sysfs attributes fit one page; a
// file that is longer (a link planted to /dev/zero) is cut there.
inline constexpr size_t kAttributeBytes = 4096;

// A node name from sysfs (DEVNAME, a block directory's name): true when it
// names a node directly below /dev: not empty, no "/", not "." or "..", no
// control character, at most 255 bytes.
inline bool plainNodeName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace udisk::sysfs_text
