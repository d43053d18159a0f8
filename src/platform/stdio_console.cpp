// SPDX-License-Identifier: Apache-2.0
#include "platform/stdio_console.h"

namespace udisk::platform::stdio {
namespace {

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

bool readWord(char* out, size_t capacity) {
    if (capacity == 0) return false;
    int c;
    do {
        c = std::getchar();
    } while (c != EOF && isSpace(c));
    if (c == EOF) return false;
    size_t n = 0;
    while (c != EOF && !isSpace(c)) {
        // With a capacity of 4, "abcdef" stores "abc": n stops at 3, which leaves out[3] for the
        // terminator, while the loop reads on so that the next call does not start inside this
        // word.
        if (n + 1 < capacity) out[n++] = static_cast<char>(c);
        c = std::getchar();
    }
    out[n] = '\0';
    return true;
}

}  // namespace udisk::platform::stdio
