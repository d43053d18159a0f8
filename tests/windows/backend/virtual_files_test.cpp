// SPDX-License-Identifier: Apache-2.0
// The virtual device's directory on Windows: access lists that let broad
// groups write are refused and ones that let them read are warned of, as
// ssh's strict modes judge files; reparse points among the device's files
// are never followed.
#include <gmock/gmock.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "access/access.h"
#include "hidden/hidden_io.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using ::testing::Contains;
using ::testing::Not;
namespace fs = std::filesystem;

// Gives the SID in its text form, ready to be placed in an SDDL entry. Failure gives an empty
// string, which SetUp turns into a failed test.
std::wstring currentUserSid() {
    HANDLE token = nullptr;
    std::wstring out;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    // The system puts the SID itself behind the TOKEN_USER that points to it, so the buffer must
    // be larger than the structure and aligned for it.
    alignas(TOKEN_USER) char buffer[256];
    DWORD size = 0;
    LPWSTR text = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        out = text;
        // The system allocated this text; it is copied into the result first and then released.
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

// Replaces the access list of `path` with the one `sddl` gives (protected: nothing inherited).
bool setAccessList(const std::string& path, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // The list returned points into the descriptor, so the descriptor may be freed only after the
    // list has been applied.
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    // The protected flag cuts off inheritance. Without it, entries from the parent directory could
    // join the list and change what a case tests.
    const DWORD result = SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                               nullptr, dacl, nullptr);
    LocalFree(descriptor);
    return result == ERROR_SUCCESS;
}

class Win32VirtualFilesTest : public CoreTest {
protected:
    void SetUp() override {
        // Opened and closed once before a test touches any access list, because the cases set the
        // list of device.json and need that file to exist.
        DeviceHandle h = open();
        ASSERT_NE(h, UDISK_INVALID_HANDLE);
        transport::closeDevice(h);
        user_ = currentUserSid();
        ASSERT_FALSE(user_.empty());
    }
    DeviceHandle open() { return transport::openDevice(("virtual:" + dir.path()).c_str()); }
    // Full access for the current user, inherited by files and subdirectories. Each list set here
    // starts with it, as a protected list without it would shut out the test as well.
    std::wstring owner() const { return L"(A;OICI;FA;;;" + user_ + L")"; }
    std::string state() const { return dir.file("device.json"); }
    // The advice exactly as the trace prints it. %USERNAME% stays unexpanded, for the command
    // shell to fill in.
    static std::string fix(const std::string& path) {
        return "icacls \"" + path + "\" /inheritance:r /grant:r %USERNAME%:F makes it private";
    }

    TempDir dir;
    std::wstring user_;
};

// (Wine keeps an access list as the file's mode bits: only what those hold
// of Everyone is seen afterwards, and a read right once given stays.)
TEST_F(Win32VirtualFilesTest, WhatBroadGroupsMayWriteIsRefusedAndWhatTheyMayReadIsWarned) {
    struct Case {
        const char* what;
        std::string object;
        std::wstring others;  // the entry added for a broad group
        std::string line;
        bool opens;
    };
    const std::string d = dir.path();
    // WD is Everyone, FA full access and FR read access. Write access must stop the opening, while
    // read access only brings a warning, and each is tried on the directory and on the state file.
    // The expected wording differs between the two objects, so the full line is compared.
    const Case cases[] = {
        {"directory Everyone may write", d, L"(A;OICI;FA;;;WD)",
         "virtual device " + d + ": " + d + " is writable by other users: refused (" + fix(d) + ")", false},
        {"state file Everyone may change", state(), L"(A;;FA;;;WD)",
         "virtual device " + d + ": " + state() + " is writable by other users: refused (" + fix(state()) + ")", false},
        {"directory Everyone may read", d, L"(A;OICI;FR;;;WD)",
         "virtual device " + d + " is readable by other users (" + fix(d) + ")", true},
        {"state file Everyone may read", state(), L"(A;;FR;;;WD)",
         "virtual device file " + state() + " is readable by other users (" + fix(state()) + ")", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // D:P starts a protected access list. For the last case the whole text is D:P, the owner's
        // entry and then (A;;FR;;;WD).
        ASSERT_TRUE(setAccessList(c.object, L"D:P" + owner() + c.others)) << GetLastError();
        // Leaves only the lines of the coming opening, so a line of an earlier case cannot satisfy
        // the check.
        traces.clear();
        DeviceHandle h = open();
        EXPECT_EQ(h != UDISK_INVALID_HANDLE, c.opens);
        if (!c.opens) {
            EXPECT_EQ(os.lastError(), uint32_t{ERROR_ACCESS_DENIED});
        }
        EXPECT_THAT(lines(), Contains(c.line + "\r\n"));
        if (h != UDISK_INVALID_HANDLE) transport::closeDevice(h);
        // Also needed for the next case: a directory still writable by Everyone would be refused
        // before the state file's own list could matter.
        ASSERT_TRUE(setAccessList(c.object, L"D:P" + owner()));
        // Put right, the device opens again.
        traces.clear();
        h = open();
        EXPECT_NE(h, UDISK_INVALID_HANDLE);
        // Only the write complaint is ruled out, because a read right may linger under Wine, as
        // noted above.
        EXPECT_THAT(lines(), Not(Contains(testing::HasSubstr("writable"))));
        transport::closeDevice(h);
    }
}

TEST_F(Win32VirtualFilesTest, AReparsePointAmongTheDevicesFilesIsNeverFollowed) {
    // The link's target lies outside the device's directory, so following the link would change a
    // file that does not belong to the device.
    TempDir elsewhere;
    const std::string target = elsewhere.file("target");
    std::ofstream(target, std::ios::binary) << "untouched";
    const std::string image = dir.file("hidden.img");
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // The first try works without administrator rights where the system allows it. Systems that do
    // not know the flag reject it, hence the second try without it.
    const bool made = CreateSymbolicLinkA(image.c_str(), target.c_str(), kUnprivileged) ||
                      CreateSymbolicLinkA(image.c_str(), target.c_str(), 0);
    // This gives the attributes of the link itself and not of its target, so it tells whether a
    // link was really made.
    const DWORD attributes = GetFileAttributesA(image.c_str());
    // (Wine answers that it made the link and makes none.)
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        GTEST_SKIP() << "this system makes no symbolic links here (error " << GetLastError() << ")";
    }
    DeviceHandle h = open();
    // The link does not keep the device from opening; the refusal comes with the first hidden
    // write.
    ASSERT_NE(h, UDISK_INVALID_HANDLE);
    // The password is presented first, so that the error below cannot be put down to missing
    // access.
    ASSERT_EQ(access::presentPassword(access::Role::HideRW, h, reinterpret_cast<const unsigned char*>("hiderw12"), 8),
              0);
    unsigned char sector[512];
    std::memset(sector, 0x5A, sizeof sector);
    EXPECT_EQ(hidden::hiddenPartWr(h, 0, sector, sizeof sector), UDISK_E_TRANSFER);
    transport::closeDevice(h);
    // Read back after the device is closed, so a write delayed until closing would be seen too.
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "untouched");
}

}  // namespace
}  // namespace udisk::test
