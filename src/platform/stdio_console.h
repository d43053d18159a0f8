// SPDX-License-Identifier: Apache-2.0
// Console streams through the C runtime, shared by the platform services.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace udisk::platform::stdio {

// Writes the text and flushes, so lines interleave with the caller's own output.
void write(std::FILE* stream, std::string_view text);

// Reads one whitespace-delimited word from standard input into `out` (at
// most `capacity` - 1 bytes, terminated; the rest of a longer word is
// discarded). False at end of input.
bool readWord(char* out, size_t capacity);

}  // namespace udisk::platform::stdio
