// SPDX-License-Identifier: Apache-2.0
#include "volume_console.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "text.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace udisk::terminal {

#ifdef _WIN32
std::optional<std::string> fatLabelBytes(const std::string& label) {
    // An empty label returns early because the conversion calls fail on a zero length.
    if (label.empty()) return label;
    const int n =
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, label.data(), static_cast<int>(label.size()), nullptr, 0);
    // MB_ERR_INVALID_CHARS makes the sizing call return 0 for bytes that are invalid in the ANSI
    // code page, so such a label is refused here.
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, label.data(), static_cast<int>(label.size()), wide.data(), n);
    BOOL lost = FALSE;
    // WC_NO_BEST_FIT_CHARS stops lookalike substitution, so a character missing from the OEM page
    // sets `lost` and the label is refused, not altered.
    const int m = ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), n, nullptr, 0, nullptr, &lost);
    if (m <= 0 || lost) return std::nullopt;
    std::string oem(static_cast<size_t>(m), '\0');
    ::WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), n, oem.data(), m, nullptr, &lost);
    return oem;
}

size_t utf16Length(const std::string& label) {
    if (label.empty()) return 0;
    const int n = ::MultiByteToWideChar(CP_ACP, 0, label.data(), static_cast<int>(label.size()), nullptr, 0);
    // If the conversion fails, the byte count stands in for the length.
    return n > 0 ? static_cast<size_t>(n) : label.size();
}

// Accepts just the six-character device form: `\\.\E:` gives 'E', while `\\.\E:\` gives 0.
char mapDrive(const std::string& path) {
    // Windows has drive letters of its own: a path names its letter.
    if (path.size() == 6 && path.compare(0, 4, "\\\\.\\") == 0 && path[5] == ':') return path[4];
    return 0;
}
#else
std::optional<std::string> fatLabelBytes(const std::string& label) {
    // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and pass the
    // test.
    for (unsigned char c : label) {
        if (c >= 0x80) return std::nullopt;
    }
    return label;
}

size_t utf16Length(const std::string& label) { return cli::text::utf16Units(label); }

char mapDrive(const std::string& path) {
    // Searches down from Z: if Z holds another path and Y is unset, Y is taken. A repeated call
    // then finds its path at Y.
    for (char letter = 'Z'; letter >= 'A'; --letter) {
        const std::string name = std::string("UDISK_DRIVE_") + letter;
        const char* value = std::getenv(name.c_str());
        if (value && path == value) return letter;
        if (!value && ::setenv(name.c_str(), path.c_str(), 0) == 0) return letter;
    }
    return 0;
}
#endif

}  // namespace udisk::terminal
