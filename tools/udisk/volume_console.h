// SPDX-License-Identifier: Apache-2.0
// Terminal and environment helpers of the tool's volume commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace udisk::terminal {

// A FAT label as the format stores it: its bytes in the OEM code page
// (Windows); on Linux mkfs.fat takes ASCII only, so the label's own bytes
// when they are all ASCII. Nothing when it cannot be stored so.
std::optional<std::string> fatLabelBytes(const std::string& label);

// The label's length in UTF-16 characters (narrow text: ANSI code page on
// Windows, UTF-8 elsewhere).
size_t utf16Length(const std::string& label);

// Maps a drive letter to a device path for this process (UDISK_DRIVE_<X>),
// as the library's ordinary-partition flow finds it on Linux; a letter
// already mapped keeps its mapping. Returns the letter used, 0 when every
// letter is taken.
char mapDrive(const std::string& path);

}  // namespace udisk::terminal
