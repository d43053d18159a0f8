// SPDX-License-Identifier: Apache-2.0
// common/: pure code every part may share, touching no operating system:
// Unicode conversions (this header) and the result-code table
// (result_codes.h). Uses the standard library and the public header only.
//
// Unicode conversions shared by the platform backends, the virtual device and the tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace udisk::unicode {

// UTF-8 to wide characters (UTF-32 or UTF-16, as wchar_t is); malformed
// bytes become U+FFFD. Writes at most `capacity` characters; returns the count.
size_t utf8ToWide(const char* text, size_t length, wchar_t* out, size_t capacity);
std::wstring utf8ToWide(std::string_view text);

// Wide characters to UTF-8.
std::string wideToUtf8(std::wstring_view text);

// UTF-16 to UTF-8, writing at most `capacity` bytes and never half a
// character; returns the count written.
size_t utf16ToUtf8(const char16_t* text, size_t count, char* out, size_t capacity);

// UTF-8 to UTF-16 and back (malformed input becomes U+FFFD).
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace udisk::unicode
