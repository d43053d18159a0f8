// SPDX-License-Identifier: Apache-2.0
// The Win32 services: system message texts and code-page conversions.
#include <windows.h>

#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace udisk::platform {
namespace {

// The tests here run against the real system through systemServices(), so whatever depends on a
// code page is checked only where that code page is active.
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
    // Checked in both directions: set through the services and read with Win32, then the reverse.
    // An error value kept privately by the services would fail one of the two.
    os.setLastError(1234);
    EXPECT_EQ(::GetLastError(), 1234u);
    ::SetLastError(77);
    EXPECT_EQ(os.lastError(), 77u);
}

TEST(Win32Services, NarrowToWideUsesTheAnsiCodePageAndKeepsTheCapacity) {
    Services& os = systemServices();
    wchar_t out[8] = {};
    // The length 6 counts the terminator, which is converted like the other characters and counted
    // in the result.
    EXPECT_EQ(os.narrowToWide("UDisk", 6, out, 8), 6u);
    EXPECT_STREQ(out, L"UDisk");
    // The array has one element more than the capacity passed below, so a write past the capacity
    // would replace the last x.
    wchar_t small[4] = {L'x', L'x', L'x', L'x'};
    // Nine characters into room for three: the text is cut, the count is what was written, and no
    // terminator is added. That is why the next check gives the length itself.
    EXPECT_EQ(os.narrowToWide("abcdefgh", 9, small, 3), 3u);
    EXPECT_EQ(std::wstring(small, 3), L"abc");
    EXPECT_EQ(small[3], L'x');
    if (::GetACP() == 1252) {
        // The letter t is no hexadecimal digit, so it ends the escape before it; a letter from a
        // to f there would be taken into the number.
        const char text[] = "\xE9t\xE9";  // "été" in Windows-1252
        EXPECT_EQ(os.narrowToWide(text, 4, out, 8), 4u);
        EXPECT_STREQ(out, L"\u00E9t\u00E9");
    }
}

TEST(Win32Services, Utf16ToOemUsesTheOemCodePage) {
    Services& os = systemServices();
    // Zeroed because the length 7 leaves out the terminator: the string comparison ends at a zero
    // that was there before.
    char out[16] = {};
    const char16_t text[] = u"Virtual";
    EXPECT_EQ(os.utf16ToOem(text, 7, out, sizeof out), 7u);
    EXPECT_STREQ(out, "Virtual");
    EXPECT_EQ(os.utf16ToOem(text, 7, out, 3), 3u);
    if (::GetOEMCP() == 437) {
        const char16_t accented[] = u"\u00E9";
        char one[2] = {};
        EXPECT_EQ(os.utf16ToOem(accented, 1, one, 2), 1u);
        // The cast is needed where char is signed, as 0x82 would otherwise compare as a negative
        // number.
        EXPECT_EQ(static_cast<unsigned char>(one[0]), 0x82);  // é in code page 437
    }
}

TEST(Win32Services, ImageFilesOpenForReadingAndShareReadAndWrite) {
    Services& os = systemServices();
    const std::string path = (std::filesystem::temp_directory_path() / "udisk-image-share-test.iso").string();
    // The temporary stream closes at the end of the statement, so all ten bytes are in the file
    // before it is opened again.
    std::ofstream(path, std::ios::binary) << "0123456789";
    // Another program holds the file open for writing.
    HANDLE writer = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    {
        // With a writer already there, this open succeeds only if it shares writing. The inner
        // scope destroys the image before the file is deleted below.
        std::unique_ptr<ImageFile> image = os.openImage(path.c_str());
        ASSERT_NE(image, nullptr) << ::GetLastError();
        // ...and can open it again for writing while the image is open.
        HANDLE second = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);
        uint64_t size = 0;
        ASSERT_TRUE(image->size(size));
        EXPECT_EQ(size, 10u);
        uint8_t buffer[16] = {};
        uint32_t got = 0;
        ASSERT_TRUE(image->read(buffer, 4, got));
        EXPECT_EQ(got, 4u);
        // Reading goes on where the last read ended: 4 of the 10 bytes are gone, so asking for 16
        // gives 6. A short read at the end counts as success.
        ASSERT_TRUE(image->read(buffer + 4, 16, got));
        EXPECT_EQ(got, 6u);  // the end of the file
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "0123456789");
    }
    ::CloseHandle(writer);
    // Closed: the file can be deleted.
    EXPECT_TRUE(::DeleteFileA(path.c_str()));

    // A missing file gives a null image, and the reason must still be readable as the last error
    // afterwards.
    EXPECT_EQ(os.openImage(path.c_str()), nullptr);
    EXPECT_EQ(os.lastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(Win32Services, ImagePathsAreInTheAnsiCodePage) {
    if (::GetACP() != 1252) GTEST_SKIP() << "ANSI code page " << ::GetACP();
    // The file is created under its wide name and opened by the single bytes of Windows-1252, so a
    // path taken as UTF-8 would not find it.
    const std::filesystem::path wide = std::filesystem::temp_directory_path() / L"udisk-\u00E9t\u00E9.iso";
    std::ofstream(wide, std::ios::binary) << "abc";
    const std::string narrow = (std::filesystem::temp_directory_path() / "udisk-").string() + "\xE9t\xE9.iso";
    uint64_t size = 0;
    {
        std::unique_ptr<ImageFile> image = systemServices().openImage(narrow.c_str());
        ASSERT_NE(image, nullptr) << ::GetLastError();
        EXPECT_TRUE(image->size(size));
    }
    EXPECT_EQ(size, 3u);
    std::filesystem::remove(wide);
}

}  // namespace
}  // namespace udisk::platform
