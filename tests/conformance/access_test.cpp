// SPDX-License-Identifier: Apache-2.0
// Exported-API conformance of the partition and access commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conformance.h"

namespace {

// Drives the partition, password and configuration commands through the exported API and checks
// their result codes and trace lines. Tests that need a device build their own VirtualDevice,
// which starts from a fresh state, so changed passwords and used-up attempts do not carry over to
// the next test. Within a test the order matters, because later calls depend on the passwords,
// tables and attempt counts left by earlier ones. Traces collects lines where the text of a
// refusal, or its absence, is part of the contract.
const unsigned char* text(const char* s) { return reinterpret_cast<const unsigned char*>(s); }
int length(const char* s) { return static_cast<int>(std::strlen(s)); }

TEST(Conformance, InvalidHandleIsRefusedByEveryPartitionAndAccessCommand) {
    conformance::Traces traces;
    const DeviceHandle bad = UDISK_INVALID_HANDLE;
    unsigned char table[16], count, flags;
    unsigned int value;
    const unsigned char* pw = text("password");
    // The pointers are non-null and the password lengths match, so the handle is what each call
    // has to be refused for. A new command is added as one more entry; the expected number of
    // lines follows from the array's size.
    const int results[] = {
        cmdGetPartTbl(bad, table, &count),
        cmdSetPartTbl(bad, table, 1),
        cmdPartInfo(bad, &flags),
        cmdSetPartInfo(bad, 0, 0),
        cmdUpdataTempReadOnly(bad, 1),
        cmdGetHidePartSize(bad, &value),
        cmdHiddenPartMaxLBA(bad, &value),
        cmdGetLimitedHidePartSize(bad, &value),
        cmdHidePartitionPoints(bad, 1),
        cmdLogin(bad, pw, 8),
        cmdLogout(bad),
        cmdChangePasswd(bad, pw, 8, pw, 8),
        cmdHideRWPassword(bad, pw, 8),
        cmdChangeHideRWPassword(bad, pw, 8, pw, 8),
        cmdHideRPassword(bad, pw, 8),
        cmdChangeHideRPassword(bad, pw, 8, pw, 8),
        cmdAdministratorPassword(bad, pw, 8),
        cmdChangeAdministratorPassword(bad, pw, 8, pw, 8),
        cmdVerifyConfiguratorPassword(bad, pw, 8),
        cmdChangeConfiguratorPassword(bad, pw, 8, pw, 8),
        cmdConfigOver(bad),
        cmdUpdateSM1(bad),
        cmdCloseHideR(bad),
        cmdCloseHideRW(bad),
        cmdInitUDisk(bad),
    };
    for (int r : results) EXPECT_EQ(r, UDISK_E_HANDLE);
    const size_t commands = sizeof results / sizeof results[0];
    // One line per call: a command that traced twice, or not at all, would break this count even
    // with the right result code.
    ASSERT_EQ(traces.lines().size(), commands);
    for (const std::wstring& line : traces.lines()) EXPECT_EQ(line, L"INVALID device HANDLE \r\n");
}

TEST(Conformance, PartitionsOfTheVirtualDevice) {
    conformance::VirtualDevice device;
    ASSERT_NE(device.handle, UDISK_INVALID_HANDLE);
    unsigned char table[16] = {}, count = 0, flags = 0;
    ASSERT_EQ(cmdGetPartTbl(device.handle, table, &count), UDISK_OK);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(cmdPartInfo(device.handle, &flags), UDISK_OK);
    // Only the two low bits are compared; the other flag bits may hold anything.
    EXPECT_EQ(flags & 0x03, 0x03);
    const unsigned char entries[4] = {0x10, 0x20, 0x30, 0x40};
    ASSERT_EQ(cmdSetPartTbl(device.handle, entries, 2), UDISK_OK);
    ASSERT_EQ(cmdGetPartTbl(device.handle, table, &count), UDISK_OK);
    EXPECT_EQ(count, 2);
    // An entry takes 2 bytes, so a count of 2 covers the 4 bytes compared here.
    EXPECT_EQ(std::memcmp(table, entries, 4), 0);
    // Nine entries would take 18 bytes, more than the 16-byte table this test reads into.
    EXPECT_EQ(cmdSetPartTbl(device.handle, entries, 9), UDISK_E_ARGUMENT);

    unsigned int hidden = 0, limited = 0;
    ASSERT_EQ(cmdHidePartitionPoints(device.handle, 20000), UDISK_OK);
    ASSERT_EQ(cmdGetHidePartSize(device.handle, &hidden), UDISK_OK);
    EXPECT_EQ(hidden, 20000u);
    ASSERT_EQ(cmdGetLimitedHidePartSize(device.handle, &limited), UDISK_OK);
    // The two sizes share a fixed total: with 20000 hidden, the limited size has to come back as
    // 12768.
    EXPECT_EQ(hidden + limited, 32768u);
    EXPECT_EQ(cmdUpdataTempReadOnly(device.handle, 1), UDISK_OK);
    EXPECT_EQ(cmdUpdataTempReadOnly(device.handle, 0), UDISK_OK);
}

TEST(Conformance, LoginChangeAndLockoutOnTheVirtualDevice) {
    conformance::VirtualDevice device;
    conformance::Traces traces;
    // A positive result is the number of attempts left: the first wrong password leaves 4.
    EXPECT_EQ(cmdLogin(device.handle, text("wrong"), 5), 4);
    EXPECT_EQ(cmdLogin(device.handle, text("user1234"), 8), UDISK_OK);
    EXPECT_EQ(cmdLogout(device.handle), UDISK_OK);
    EXPECT_EQ(cmdChangePasswd(device.handle, text("user1234"), 8, text("second12"), 8), UDISK_OK);
    EXPECT_EQ(cmdLogin(device.handle, text("second12"), 8), UDISK_OK);
    // Starts at 4 again because the successful login before it gave back all attempts. The wrong
    // passwords here return 4, 3, 2 and 1; the next one gets UDISK_E_REFUSED instead of 0.
    for (int left = 4; left > 0; --left) EXPECT_EQ(cmdLogin(device.handle, text("nope"), 4), left);
    EXPECT_EQ(cmdLogin(device.handle, text("nope"), 4), UDISK_E_REFUSED);
    // Once locked, the device refuses even the right password.
    EXPECT_EQ(cmdLogin(device.handle, text("second12"), 8), UDISK_E_REFUSED);
    // Wrong passwords and the lockout are answers of the device and leave no trace line; only the
    // argument errors below do.
    EXPECT_TRUE(traces.lines().empty());

    // The device is locked by now, so UDISK_E_ARGUMENT rather than UDISK_E_REFUSED shows that the
    // arguments are judged first. A length of 0 is reported as a null key although the pointer is
    // valid.
    EXPECT_EQ(cmdLogin(device.handle, text("user1234"), 0), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdChangePasswd(device.handle, text("a"), 1, nullptr, 1), UDISK_E_ARGUMENT);
    ASSERT_EQ(traces.lines().size(), 2u);
    EXPECT_EQ(traces.lines()[0], L"key is NULL\r\n");
    EXPECT_EQ(traces.lines()[1], L"newp buffer is NULL\r\n");
}

// A password longer than 255 bytes is refused, not cut to its length's low
// byte: "user1234" and 256 more bytes is not the password "user1234", and a
// 257-byte new password does not become its first byte. Nothing reaches the
// device: no attempt is used up and the password stays.
TEST(Conformance, PasswordsLongerThan255BytesAreRefused) {
    conformance::VirtualDevice device;
    conformance::Traces traces;
    // 8 + 256 = 264 is 0x108, whose low byte is 8: exactly the length of the factory password at
    // its start.
    std::string longer = "user1234" + std::string(256, 'x');
    EXPECT_EQ(cmdLogin(device.handle, text(longer.c_str()), length(longer.c_str())), UDISK_E_ARGUMENT);
    // 257 is 0x101, whose low byte is 1, so a cut length would have stored "n" as the password;
    // the login with "n" further down would then succeed instead of returning 4.
    const std::string newPassword = "n" + std::string(256, 'y');
    EXPECT_EQ(cmdChangePasswd(device.handle, text("user1234"), 8, text(newPassword.c_str()), 257), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdHideRWPassword(device.handle, text(longer.c_str()), 264), UDISK_E_ARGUMENT);
    ASSERT_EQ(traces.lines().size(), 3u);
    EXPECT_EQ(traces.lines()[0], L"cmdLogin password length 264 above 255\r\n");
    EXPECT_EQ(traces.lines()[1], L"cmdChangePasswd new password length 257 above 255\r\n");
    EXPECT_EQ(traces.lines()[2], L"cmdHideRWPassword password length 264 above 255\r\n");
    // The factory password still works, and a wrong one still has all its attempts.
    EXPECT_EQ(cmdLogin(device.handle, text("n"), 1), 4);
    EXPECT_EQ(cmdLogin(device.handle, text("user1234"), 8), UDISK_OK);
    // 255 is the longest length accepted: the password reaches the device and costs an attempt,
    // which gives 4 and not UDISK_E_ARGUMENT.
    const std::string full(255, 'z');
    EXPECT_EQ(cmdLogin(device.handle, text(full.c_str()), 255), 4);
}

TEST(Conformance, RolePasswordsAndConfigurationOnTheVirtualDevice) {
    conformance::VirtualDevice device;
    // The default device's factory passwords: read-only and read-write hidden area, administrator, configurator.
    const char* factory[] = {"hider123", "hiderw12", "admin123", "config12"};
    EXPECT_EQ(cmdHideRPassword(device.handle, text(factory[0]), length(factory[0])), UDISK_OK);
    EXPECT_EQ(cmdCloseHideR(device.handle), UDISK_OK);
    EXPECT_EQ(cmdHideRWPassword(device.handle, text(factory[1]), length(factory[1])), UDISK_OK);
    EXPECT_EQ(cmdCloseHideRW(device.handle), UDISK_OK);
    EXPECT_EQ(cmdAdministratorPassword(device.handle, text("wrong"), 5), 4);
    // The change carries the old password itself and succeeds straight after a wrong attempt,
    // without a successful administrator login in between.
    EXPECT_EQ(cmdChangeAdministratorPassword(device.handle, text(factory[2]), 8, text("admin-2"), 7), UDISK_OK);
    EXPECT_EQ(cmdAdministratorPassword(device.handle, text("admin-2"), 7), UDISK_OK);
    EXPECT_EQ(cmdVerifyConfiguratorPassword(device.handle, text(factory[3]), 8), UDISK_OK);
    // A wrong old password in a change is answered like a failed login, with the attempts left,
    // even though the configurator password was verified just before.
    EXPECT_EQ(cmdChangeConfiguratorPassword(device.handle, text("x"), 1, text("y"), 1), 4);
    // The new passwords are shorter than the old ones; old and new lengths are passed separately
    // and need not match.
    EXPECT_EQ(cmdChangeHideRPassword(device.handle, text(factory[0]), 8, text("r-2"), 3), UDISK_OK);
    EXPECT_EQ(cmdChangeHideRWPassword(device.handle, text(factory[1]), 8, text("rw-2"), 4), UDISK_OK);
    EXPECT_EQ(cmdHideRWPassword(device.handle, text("rw-2"), 4), UDISK_OK);
    EXPECT_EQ(cmdConfigOver(device.handle), UDISK_OK);
    EXPECT_EQ(cmdUpdateSM1(device.handle), UDISK_OK);
    EXPECT_EQ(cmdInitUDisk(device.handle), UDISK_OK);
    unsigned char flags = 0;
    EXPECT_EQ(cmdPartInfo(device.handle, nullptr), UDISK_E_ARGUMENT);
    EXPECT_EQ(cmdSetPartInfo(device.handle, 1, 2), UDISK_OK);
    // Only the success of the query is checked here; the flags it returns are not compared with
    // the values just set.
    EXPECT_EQ(cmdPartInfo(device.handle, &flags), UDISK_OK);
}

}  // namespace
