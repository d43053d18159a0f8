// SPDX-License-Identifier: Apache-2.0
// Text conversions of the tool: the library hands over wide text (trace and
// console lines), the tool prints UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace udisk::cli::text {

// Wide text (UTF-32 on Linux, UTF-16 on Windows) to UTF-8; a lone surrogate
// or a value beyond Unicode becomes U+FFFD.
std::string utf8(std::wstring_view wide);

// How many UTF-16 code units the UTF-8 text takes (a volume label's length
// as the file system counts it); a malformed byte counts as one.
size_t utf16Units(std::string_view utf8Text);

}  // namespace udisk::cli::text
