// SPDX-License-Identifier: Apache-2.0
#include "common/unicode.h"

#include <cstdint>

namespace udisk::unicode {
namespace {

// Decodes one UTF-8 sequence at text[i]; advances i.
char32_t decodeUtf8(const unsigned char* text, size_t length, size_t& i) {
    // Needs i < length. One byte is consumed whatever follows, so the callers' loops end even on
    // malformed text.
    unsigned char c = text[i++];
    if (c < 0x80) return c;
    int extra = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    // Bytes 0x80 to 0xC1 cannot start a sequence; each becomes one U+FFFD.
    if (extra < 0) return 0xFFFD;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three extra
    // bytes.
    char32_t value = c & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        // The byte that breaks a sequence is not consumed, so E2 82 41 gives U+FFFD and then "A".
        if (i >= length || (text[i] & 0xC0) != 0x80) return 0xFFFD;
        value = value << 6 | (text[i++] & 0x3F);
    }
    static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
    // below the minimum of 0x800.
    if (value < minimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) return 0xFFFD;
    return value;
}

// out needs room for four bytes. Callers must replace surrogates and values above 0x10FFFF first,
// as nothing here checks them.
size_t encodeUtf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | c >> 6);
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | c >> 12);
        out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | c >> 18);
    out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace

// Returns the number of units written and adds no terminator.
size_t utf8ToWide(const char* text, size_t length, wchar_t* out, size_t capacity) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0, n = 0;
    while (i < length && n < capacity) {
        char32_t c = decodeUtf8(bytes, length, i);
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0x10000) {
                // A surrogate pair goes in whole or not at all.
                if (n + 2 > capacity) break;
                c -= 0x10000;
                // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00.
                out[n++] = static_cast<wchar_t>(0xD800 | c >> 10);
                out[n++] = static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
                continue;
            }
        }
        out[n++] = static_cast<wchar_t>(c);
    }
    return n;
}

std::wstring utf8ToWide(std::string_view text) {
    // One unit per input byte is enough: even a four-byte sequence yields at most two.
    std::wstring out(text.size(), L'\0');
    out.resize(utf8ToWide(text.data(), text.size(), out.data(), out.size()));
    return out;
}

std::string wideToUtf8(std::wstring_view text) {
    std::string out;
    char unit[4];
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
                char32_t low = static_cast<char32_t>(text[i + 1]);
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        // Catches unpaired surrogates and, where wchar_t is 32 bits wide, out-of-range values.
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
        out.append(unit, encodeUtf8(c, unit));
    }
    return out;
}

size_t utf16ToUtf8(const char16_t* text, size_t count, char* out, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        char unit[4];
        size_t k = encodeUtf8(c, unit);
        // Stops before a character that does not fit: "A" and two euro signs with capacity 4 give
        // 1 + 3 bytes, then end.
        if (n + k > capacity) break;
        for (size_t j = 0; j < k; ++j) out[n++] = unit[j];
    }
    return n;
}

std::u16string utf8ToUtf16(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = decodeUtf8(bytes, text.size(), i);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | c >> 10));
            out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    // A single unit needs at most three bytes and a pair needs four for its two units, so the
    // capacity check cannot cut this text short.
    std::string out(text.size() * 3, '\0');
    out.resize(utf16ToUtf8(text.data(), text.size(), out.data(), out.size()));
    return out;
}

}  // namespace udisk::unicode
