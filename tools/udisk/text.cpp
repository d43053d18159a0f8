// SPDX-License-Identifier: Apache-2.0
#include "text.h"

namespace udisk::cli::text {

// Turns wide text into UTF-8 one code point at a time and, separately, counts UTF-16 units
// straight from UTF-8 bytes. Neither function fails on bad input: the first substitutes U+FFFD,
// the second counts one unit and moves on.
std::string utf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t c = static_cast<char32_t>(wide[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            c &= 0xFFFF;
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size()) {
                const char32_t low = static_cast<char32_t>(wide[i + 1]) & 0xFFFF;
                if (low >= 0xDC00 && low < 0xE000) {
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        // Runs after pairing, so only surrogates left without a partner are replaced.
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // Number of continuation bytes, six bits each: U+20AC has two and becomes E2 82 AC.
        const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        static const unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0};
        out += static_cast<char>(lead[tail] | (c >> (6 * tail)));
        for (int k = tail - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
    }
    return out;
}

size_t utf16Units(std::string_view utf8Text) {
    size_t units = 0;
    // The loop header counts one unit per pass, `continue` included.
    for (size_t i = 0; i < utf8Text.size(); ++units) {
        const auto c = static_cast<unsigned char>(utf8Text[i]);
        const size_t length = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
        bool whole = i + length <= utf8Text.size();
        for (size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(utf8Text[i + k]) & 0xC0) == 0x80;
        if (!whole) {
            // Stepping a single byte rescans the rest: a cut-off E2 82 counts as two.
            ++i;  // a malformed byte: one replacement character
            continue;
        }
        if (length == 4) ++units;  // a surrogate pair
        i += length;
    }
    return units;
}

}  // namespace udisk::cli::text
