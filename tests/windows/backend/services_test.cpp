// The Win32 services: system message texts and code-page conversions.
#include <windows.h>

#include <gmock/gmock.h>

#include <cstring>

#include "platform/platform.h"

namespace udisk::platform {
namespace {

TEST(Win32Services, ErrorTextComesFromTheSystemTable) {
    Services& os = systemServices();
    std::wstring text = os.errorText(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), L"\r\n");  // the system's messages bring their line end
    EXPECT_TRUE(os.errorText(0x7FFFFFF0u).empty());    // no message: empty, not a failure
    EXPECT_EQ(os.invalidHandleError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

TEST(Win32Services, LastErrorIsTheThreadsSystemError) {
    Services& os = systemServices();
    os.setLastError(1234);
    EXPECT_EQ(::GetLastError(), 1234u);
    ::SetLastError(77);
    EXPECT_EQ(os.lastError(), 77u);
}

TEST(Win32Services, NarrowToWideUsesTheAnsiCodePageAndKeepsTheCapacity) {
    Services& os = systemServices();
    wchar_t out[8] = {};
    EXPECT_EQ(os.narrowToWide("UDisk", 6, out, 8), 6u);
    EXPECT_STREQ(out, L"UDisk");
    wchar_t small[4] = {L'x', L'x', L'x', L'x'};
    EXPECT_EQ(os.narrowToWide("abcdefgh", 9, small, 3), 3u);
    EXPECT_EQ(std::wstring(small, 3), L"abc");
    EXPECT_EQ(small[3], L'x');
    if (::GetACP() == 1252) {
        const char text[] = "\xE9t\xE9";  // "été" in Windows-1252
        EXPECT_EQ(os.narrowToWide(text, 4, out, 8), 4u);
        EXPECT_STREQ(out, L"\u00E9t\u00E9");
    }
}

TEST(Win32Services, Utf16ToOemUsesTheOemCodePage) {
    Services& os = systemServices();
    char out[16] = {};
    const char16_t text[] = u"Virtual";
    EXPECT_EQ(os.utf16ToOem(text, 7, out, sizeof out), 7u);
    EXPECT_STREQ(out, "Virtual");
    EXPECT_EQ(os.utf16ToOem(text, 7, out, 3), 3u);
    if (::GetOEMCP() == 437) {
        const char16_t accented[] = u"\u00E9";
        char one[2] = {};
        EXPECT_EQ(os.utf16ToOem(accented, 1, one, 2), 1u);
        EXPECT_EQ(static_cast<unsigned char>(one[0]), 0x82);  // é in code page 437
    }
}

}  // namespace
}  // namespace udisk::platform
