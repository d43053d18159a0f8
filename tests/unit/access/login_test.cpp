// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <climits>
#include <functional>

#include "access/access.h"
#include "access/digest.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using access::Role;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs the password commands and their plain neighbours against a scripted device, and checks what
// they refuse, what they send and how the device's status becomes their result. A test queues the
// replies in the order the command will use them, makes the call, then compares the sent commands,
// trace lines, sleeps and disk requests. These records grow through a test until it clears them,
// so later counts and indexes include earlier calls. The refusal tests share one table that gives
// the password commands the same call shape.
const unsigned char kOld[] = "old-secret";
const unsigned char kNew[] = "new-secret-2";
// The lengths leave out the terminator that the arrays also hold: "old-secret" is 10 characters in
// 11 bytes.
constexpr int kOldLength = 10;
constexpr int kNewLength = 12;

// Uses the same digest function as the code under test, so a match shows which bytes were digested
// and where they were sent, not that the digest itself is correct.
std::vector<uint8_t> digest(const unsigned char* password, int length) {
    uint8_t d[protocol::kDigestSize];
    EXPECT_TRUE(access::passwordDigest(password, length, d));
    return std::vector<uint8_t>(d, d + sizeof d);
}

// The old digest comes first, then the new one, as one block; ChangePasswdSendsOldAndNewDigests
// expects it to be 64 bytes long.
std::vector<uint8_t> changeData() {
    std::vector<uint8_t> block = digest(kOld, kOldLength);
    std::vector<uint8_t> second = digest(kNew, kNewLength);
    block.insert(block.end(), second.begin(), second.end());
    return block;
}

// Builds the whole expected 16-byte command block, so a comparison also catches a stray value in a
// byte that should be zero. Byte 9 is 1 for the role changes and for the status query after any
// change; changePasswd's own command 0x0B leaves it 0.
std::vector<uint8_t> cdb(uint8_t sub, uint8_t byte9 = 0) {
    std::vector<uint8_t> bytes(16, 0);
    bytes[0] = 0xFC;
    bytes[1] = sub;
    bytes[9] = byte9;
    return bytes;
}

std::vector<uint8_t> cdbOf(const Sent& sent) { return std::vector<uint8_t>(sent.cdb, sent.cdb + 16); }

class LoginTest : public ScriptedDeviceTest {
protected:
    // Queues the answer to the partition flag read (0x46) that login and changePasswd make first.
    // It must be queued before the other replies, and bit 0 must be set for the command to go on.
    // The role commands make no such read.
    void flags(uint8_t value) { dev.reply({value, 0, 0, 0}); }
};

// Every password-taking command, as (handle, old, oldLength, new, newLength).
struct Command {
    const char* name;  // the export's, as its own trace lines name it
    // Single-password commands take the first pointer and length and ignore the second pair, so
    // the loops below can pass both to any entry.
    std::function<int(DeviceHandle, const unsigned char*, int, const unsigned char*, int)> call;
    // Selects the expected trace lines, and whether the new password's length is tried as well.
    bool change;
};

std::vector<Command> passwordCommands() {
    // The inner lambda captures the role by value because it outlives this call; a reference to
    // the parameter would dangle by the time the table is used.
    auto present = [](Role role) {
        return [role](DeviceHandle h, const unsigned char* p, int n, const unsigned char*, int) {
            return access::presentPassword(role, h, p, n);
        };
    };
    auto change = [](Role role) {
        return [role](DeviceHandle h, const unsigned char* o, int on, const unsigned char* p, int n) {
            return access::changePassword(role, h, o, on, p, n);
        };
    };
    return {
        {"cmdLogin",
         [](DeviceHandle h, const unsigned char* p, int n, const unsigned char*, int) {
             return access::login(h, p, n);
         },
         false},
        {"cmdChangePasswd", access::changePasswd, true},
        {"cmdHideRWPassword", present(Role::HideRW), false},
        {"cmdChangeHideRWPassword", change(Role::HideRW), true},
        {"cmdHideRPassword", present(Role::HideR), false},
        {"cmdChangeHideRPassword", change(Role::HideR), true},
        {"cmdAdministratorPassword", present(Role::Administrator), false},
        {"cmdChangeAdministratorPassword", change(Role::Administrator), true},
        {"cmdVerifyConfiguratorPassword", present(Role::Configurator), false},
        {"cmdChangeConfiguratorPassword", change(Role::Configurator), true},
    };
}

TEST_F(LoginTest, MissingPasswordsAndZeroLengthsSendNothing) {
    for (const Command& c : passwordCommands()) {
        struct Case {
            const unsigned char* oldPassword;
            int oldLength;
            const unsigned char* newPassword;
            int newLength;
            const char* line;
        };
        std::vector<Case> cases;
        if (c.change) {
            // For a change, a zero length of either password gives the "old buffer" line. Only a
            // null new pointer gives the "newp" line, and when both pointers are null the old one
            // is reported.
            cases = {{nullptr, kOldLength, kNew, kNewLength, "old buffer is NULL\r\n"},
                     {kOld, 0, kNew, kNewLength, "old buffer is NULL\r\n"},
                     {kOld, kOldLength, kNew, 0, "old buffer is NULL\r\n"},
                     {kOld, kOldLength, nullptr, kNewLength, "newp buffer is NULL\r\n"},
                     {nullptr, kOldLength, nullptr, kNewLength, "old buffer is NULL\r\n"}};
        } else {
            cases = {{nullptr, 5, nullptr, 0, "key is NULL\r\n"}, {kOld, 0, nullptr, 0, "key is NULL\r\n"}};
        }
        for (const Case& k : cases) {
            traces.clear();
            EXPECT_EQ(c.call(dev.handle, k.oldPassword, k.oldLength, k.newPassword, k.newLength), -3) << c.name;
            EXPECT_THAT(lines(), ElementsAre(k.line)) << c.name;
        }
        traces.clear();
        // The passwords and lengths are valid here, so -2 can come only from the handle.
        EXPECT_EQ(c.call(UDISK_INVALID_HANDLE, kOld, kOldLength, kNew, kNewLength), -2) << c.name;
        EXPECT_THAT(lines(), ElementsAre("INVALID device HANDLE \r\n"));
    }
    // Checked once after the loops: one command sent by any entry in any case would show here.
    EXPECT_TRUE(dev.sent().empty());
    EXPECT_TRUE(os.sleeps.empty());
}

// A negative length is refused like a zero one, whatever its low byte: the
// password is not read and no attempt is used up.
TEST_F(LoginTest, NegativeLengthsSendNothing) {
    // Cut to their low byte these lengths would be 255, 1, 0 and 0, so a check made after such a
    // cut would let the first two through.
    const int negative[] = {-1, -255 /* low byte 1 */, -256, INT_MIN};
    for (const Command& c : passwordCommands()) {
        for (int length : negative) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
            std::vector<std::pair<int, int>> lengths = {{length, kNewLength}};
            // A change is tried a second time with only the new length negative; it is still
            // answered with the "old buffer" line.
            if (c.change) lengths.push_back({kOldLength, length});
            for (const auto& [oldLength, newLength] : lengths) {
                traces.clear();
                EXPECT_EQ(c.call(dev.handle, kOld, oldLength, kNew, newLength), -3);
                EXPECT_THAT(lines(), ElementsAre(c.change ? "old buffer is NULL\r\n" : "key is NULL\r\n"));
            }
        }
    }
    EXPECT_TRUE(dev.sent().empty());
    EXPECT_TRUE(os.sleeps.empty());
}

// A length above 255 is refused with the command's own line, whatever its
// low byte: a 264-byte password is not checked as its first 8 bytes, a
// 257-byte one does not become a 1-byte password. Nothing is sent.
TEST_F(LoginTest, LengthsAbove255AreRefusedNotCut) {
    // The low bytes are 0, 1, 8, 0 and 255. The password arrays are far shorter than these
    // lengths, so the refusal has to come before any byte is read.
    const int tooLong[] = {256, 257, 264, 0x1200, INT_MAX};
    for (const Command& c : passwordCommands()) {
        for (int length : tooLong) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
            const std::string name = c.name;
            const std::string number = std::to_string(length);
            traces.clear();
            EXPECT_EQ(c.call(dev.handle, kOld, length, kNew, kNewLength), -3);
            EXPECT_THAT(lines(),
                        ElementsAre(name + (c.change ? " old" : "") + " password length " + number + " above 255\r\n"));
            // The remaining check concerns the new password, which only a change takes. Its old
            // length is valid there, so the refusal must name the new one.
            if (!c.change) continue;
            traces.clear();
            EXPECT_EQ(c.call(dev.handle, kOld, kOldLength, kNew, length), -3);
            EXPECT_THAT(lines(), ElementsAre(name + " new password length " + number + " above 255\r\n"));
        }
    }
    EXPECT_TRUE(dev.sent().empty());
    EXPECT_TRUE(os.sleeps.empty());
}

// 1 to 255 bytes are digested whole.
TEST_F(LoginTest, LengthsUpTo255AreDigestedWhole) {
    std::vector<unsigned char> password(255);
    // The step of 7 makes all 255 bytes different, so digesting a wrong stretch gives another
    // result. Index 73 gives 73 * 7 + 1 = 512, a zero byte, so a digest that stopped at a
    // terminator would fail as well.
    for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<unsigned char>(i * 7 + 1);
    for (int length : {255, 10, 1}) {
        SCOPED_TRACE(length);
        // The count of three and the index below hold only if each length starts from an empty
        // record.
        restart();
        flags(0x01);
        dev.reply({0});
        dev.reply({0x55, 0, 0, 0});
        ASSERT_EQ(access::login(dev.handle, password.data(), length), 0);
        ASSERT_EQ(dev.sent().size(), 3u);
        EXPECT_THAT(dev.sent()[1].data, ElementsAreArray(digest(password.data(), length)));
    }
}

TEST_F(LoginTest, LoginSendsTheDigestAndReReadsTheDisk) {
    flags(0x01);
    dev.reply({0});  // digest delivered
    dev.reply({0x55, 0, 0, 0});
    ASSERT_EQ(access::login(dev.handle, kOld, kOldLength), 0);
    ASSERT_EQ(dev.sent().size(), 3u);
    // The order on the wire is flag read 0x46, digest 0x09, status query 0x44. The re-read of the
    // disk is counted apart in diskRequests and is not one of the three.
    EXPECT_EQ(dev.sent()[0].sub(), 0x46);
    EXPECT_TRUE(dev.sent()[0].buffered);
    EXPECT_EQ(cdbOf(dev.sent()[1]), cdb(0x09));
    EXPECT_EQ(dev.sent()[1].direction, protocol::Direction::ToDevice);
    EXPECT_THAT(dev.sent()[1].data, ElementsAreArray(digest(kOld, kOldLength)));
    EXPECT_EQ(dev.record->diskRequests, 1);
    EXPECT_EQ(cdbOf(dev.sent()[2]), cdb(0x44, 0));
    EXPECT_THAT(os.sleeps, ElementsAre(500u));
    EXPECT_TRUE(lines().empty());
}

TEST_F(LoginTest, LoginResultsComeFromTheStatus) {
    struct Case {
        std::vector<uint8_t> status;
        int result;
    } cases[] = {{{0x55, 0, 0, 0}, 0}, {{0, 4, 0, 0}, 4}, {{0, 0, 0xAA, 0}, -5}, {{0, 0, 0, 0}, -5}};
    // A first byte of 0x55 means the password was taken. Otherwise a non-zero second byte is
    // returned as it stands, here 4, and with both at zero the result is -5, whatever the third
    // byte holds.
    for (const Case& c : cases) {
        flags(0x03);
        dev.reply({0});
        dev.reply(c.status);
        EXPECT_EQ(access::login(dev.handle, kOld, kOldLength), c.result);
    }
}

TEST_F(LoginTest, PartitionFlagGateSendsNoPassword) {
    // 0xFE sets every bit but the lowest, so the gate must test bit 0 alone and not just a
    // non-zero value.
    for (uint8_t value : {0x00, 0x02, 0xFE}) {
        dev.record->sent.clear();
        flags(value);
        EXPECT_EQ(access::login(dev.handle, kOld, kOldLength), -10) << int(value);
        flags(value);
        EXPECT_EQ(access::changePasswd(dev.handle, kOld, kOldLength, kNew, kNewLength), -10) << int(value);
        // Two calls, two commands: each stopped after its flag read, with no digest sent.
        ASSERT_EQ(dev.sent().size(), 2u);
        EXPECT_EQ(dev.sent()[0].sub(), 0x46);
        EXPECT_EQ(dev.sent()[1].sub(), 0x46);
    }
    // A failed flag read comes back unchanged, with the primitive's line only.
    dev.record->sent.clear();
    // The second argument is the SCSI status of the reply, which the trace line repeats.
    dev.reply({0}, 2);
    EXPECT_EQ(access::login(dev.handle, kOld, kOldLength), -4);
    dev.refuse();
    EXPECT_EQ(access::changePasswd(dev.handle, kOld, kOldLength, kNew, kNewLength), -4);
    EXPECT_EQ(dev.sent().size(), 2u);
    EXPECT_EQ(lines()[0], "IO_in ScsiStatus 2\r\n");
    EXPECT_EQ(dev.record->diskRequests, 0);
    EXPECT_TRUE(os.sleeps.empty());
}

TEST_F(LoginTest, LoginFailures) {
    // The digest is refused: no disk request, no status query.
    flags(0x01);
    dev.reply({0}, 2);
    EXPECT_EQ(access::login(dev.handle, kOld, kOldLength), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_out_d ScsiStatus 2\r\n"));
    EXPECT_EQ(dev.record->diskRequests, 0);
    EXPECT_EQ(dev.sent().size(), 2u);

    // The system refuses to re-read the disk: its reason is traced, and the
    // verdict still read. A password the device took is -4 (its unit was not
    // shown); a wrong one is the device's count, as without the refusal.
    dev.record->diskFails = true;
    dev.record->diskError = 13;
    traces.clear();
    flags(0x01);
    dev.reply({0});
    // The status carries both 0x55 and a count of 5. The expected -4 shows that 0x55 wins over the
    // count, and that the disk refusal then replaces the success.
    dev.reply({0x55, 5, 0, 0});
    EXPECT_EQ(access::login(dev.handle, kOld, kOldLength), -4);
    EXPECT_THAT(lines(), ElementsAre("cmdLogin disk update-properties failed with error 13: " +
                                     unicode::wideToUtf8(os.errorText(13))));
    // Two commands from the refused digest above and three from this login, so the status query
    // was still made after the disk refusal.
    EXPECT_EQ(dev.sent().size(), 5u);
    EXPECT_EQ(cdbOf(dev.sent()[4]), cdb(0x44));
    // One wait for two logins: the one whose digest was refused ended before its wait.
    EXPECT_THAT(os.sleeps, ElementsAre(500u));
    traces.clear();
    flags(0x01);
    dev.reply({0});
    // Without 0x55 the count is returned although the disk still refuses, so the caller learns of
    // the wrong password and not of the disk.
    dev.reply({0x00, 3, 0, 0});
    EXPECT_EQ(access::login(dev.handle, kOld, kOldLength), 3);

    // The password was delivered but its status cannot be read.
    dev.record->diskFails = false;
    traces.clear();
    flags(0x01);
    dev.reply({0});
    dev.reply({0x55, 0, 0, 0}, 2);
    EXPECT_EQ(access::login(dev.handle, kOld, kOldLength), -4);
    // Two lines are expected, one from the transfer and one from the status query that used it.
    EXPECT_THAT(lines(), ElementsAre("IO_in_d ScsiStatus 2\r\n", "cmdHideRWStat IO_in_d failed\r\n"));
}

TEST_F(LoginTest, Logout) {
    // No reply is queued, so this relies on the scripted device accepting an unscripted command;
    // the logout with the failing disk below does too.
    ASSERT_EQ(access::logout(dev.handle), 0);
    ASSERT_EQ(dev.sent().size(), 1u);
    EXPECT_EQ(cdbOf(dev.sent()[0]), cdb(0x0A));
    EXPECT_TRUE(dev.sent()[0].buffered);
    EXPECT_EQ(dev.sent()[0].length, 0u);
    EXPECT_EQ(dev.record->diskRequests, 1);

    dev.reply({0}, 2);
    EXPECT_EQ(access::logout(dev.handle), -4);
    // Still 1: a logout the device refused does not ask for the disk to be read again.
    EXPECT_EQ(dev.record->diskRequests, 1);
    dev.record->diskFails = true;
    // The device accepts this logout and only the disk request fails, which is enough for -4. No
    // diskError is set here, so the 5 in the trace is the record's own starting value.
    EXPECT_EQ(access::logout(dev.handle), -4);
    EXPECT_EQ(access::logout(UDISK_INVALID_HANDLE), -2);
    EXPECT_THAT(lines(), ElementsAre("IO_in ScsiStatus 2\r\n",
                                     "cmdLogout disk update-properties failed with error 5: " +
                                         unicode::wideToUtf8(os.errorText(5)),
                                     "INVALID device HANDLE \r\n"));
}

TEST_F(LoginTest, ChangePasswdSendsOldAndNewDigests) {
    flags(0x01);
    dev.reply({0});
    // No 0x55 in the first byte, so the second byte, 2, becomes the result, as it does for login.
    dev.reply({0, 2, 0, 0});
    EXPECT_EQ(access::changePasswd(dev.handle, kOld, kOldLength, kNew, kNewLength), 2);
    ASSERT_EQ(dev.sent().size(), 3u);
    EXPECT_EQ(cdbOf(dev.sent()[1]), cdb(0x0B));
    EXPECT_EQ(dev.sent()[1].length, 64u);
    EXPECT_THAT(dev.sent()[1].data, ElementsAreArray(changeData()));
    EXPECT_EQ(cdbOf(dev.sent()[2]), cdb(0x44, 1));
    // Unlike login, a password change does not have the disk read again.
    EXPECT_EQ(dev.record->diskRequests, 0);
    EXPECT_THAT(os.sleeps, ElementsAre(500u));

    flags(0x01);
    dev.reply({0}, 2);
    EXPECT_EQ(access::changePasswd(dev.handle, kOld, kOldLength, kNew, kNewLength), -4);
    // Three commands from the first change and two from this one: a refused digest block is not
    // followed by a status query.
    EXPECT_EQ(dev.sent().size(), 5u);
}

// The four role families: sub-command, byte 9, data, status sub-command + 1, failure lines.
TEST_F(LoginTest, RoleFamiliesOnTheWire) {
    struct Family {
        Role role;
        uint8_t sub;
        // Spelled out for each family because they differ: a refused HideR password leaves only
        // the transfer's line, while the other three add one of their own.
        std::vector<std::string> presentFailed;
        std::vector<std::string> changeFailed;
    } families[] = {
        {Role::HideRW,
         0x25,
         {"IO_out_d ScsiStatus 2\r\n", "cmdHideRWPassword IO_out_d failed\r\n"},
         {"IO_out_d ScsiStatus 2\r\n", "cmdChangeHideRWPassword IO_out_d failed\r\n"}},
        {Role::HideR,
         0x23,
         {"IO_out_d ScsiStatus 2\r\n"},
         {"IO_out_d ScsiStatus 2\r\n", "cmdChangeHideRPassword IO_out_d failed\r\n"}},
        {Role::Administrator,
         0x11,
         {"IO_out_d ScsiStatus 2\r\n", "cmdAdministratorPassword IO_out_d failed\r\n"},
         {"IO_out_d ScsiStatus 2\r\n", "cmdChangeAdministratorPassword IO_out_d failed\r\n"}},
        {Role::Configurator,
         0x13,
         {"IO_out_d ScsiStatus 2\r\n", "cmdVerifyConfiguratorPassword IO_out_d failed\r\n"},
         {"IO_out_d ScsiStatus 2\r\n", "cmdChangeConfiguratorPassword IO_out_d failed\r\n"}},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(int(f.sub));
        // The indexes and the two sleeps checked below count from zero in each family, so both
        // records are emptied first.
        dev.record->sent.clear();
        os.sleeps.clear();
        dev.reply({0});
        // The first call gets a count and the second gets 0x55, so both outcomes are seen in each
        // family, with the status read through the same reply layout as for login.
        dev.reply({0, 3, 0, 0});
        EXPECT_EQ(access::presentPassword(f.role, dev.handle, kOld, kOldLength), 3);
        dev.reply({0});
        dev.reply({0x55, 0, 0, 0});
        EXPECT_EQ(access::changePassword(f.role, dev.handle, kOld, kOldLength, kNew, kNewLength), 0);
        // No partition flags are read.
        ASSERT_EQ(dev.sent().size(), 4u);
        EXPECT_EQ(cdbOf(dev.sent()[0]), cdb(f.sub, 0));
        EXPECT_THAT(dev.sent()[0].data, ElementsAreArray(digest(kOld, kOldLength)));
        EXPECT_EQ(cdbOf(dev.sent()[1]), cdb(f.sub + 1, 0));
        EXPECT_EQ(cdbOf(dev.sent()[2]), cdb(f.sub, 1));
        EXPECT_THAT(dev.sent()[2].data, ElementsAreArray(changeData()));
        EXPECT_EQ(cdbOf(dev.sent()[3]), cdb(f.sub + 1, 1));
        EXPECT_THAT(os.sleeps, ElementsAre(500u, 500u));
        EXPECT_EQ(dev.record->diskRequests, 0);

        traces.clear();
        dev.reply({0}, 2);
        EXPECT_EQ(access::presentPassword(f.role, dev.handle, kOld, kOldLength), -4);
        EXPECT_EQ(lines(), f.presentFailed);
        traces.clear();
        dev.reply({0}, 2);
        EXPECT_EQ(access::changePassword(f.role, dev.handle, kOld, kOldLength, kNew, kNewLength), -4);
        EXPECT_EQ(lines(), f.changeFailed);
        // Four commands from the two accepted calls plus one from each refused call.
        EXPECT_EQ(dev.sent().size(), 6u);  // no status query after a refused password
    }
}

TEST_F(LoginTest, PlainCommands) {
    struct Case {
        std::function<int(DeviceHandle)> call;
        uint8_t sub;
        uint32_t length;
        // updateSM1 adds no line of its own, so only the transfer's line is expected for it.
        std::vector<std::string> failed;
    } cases[] = {
        {access::configOver, 0x29, 0, {"IO_in ScsiStatus 2\r\n", "cmdConfigOver IO_in failed\r\n"}},
        {access::updateSM1, 0x2C, 0, {"IO_in ScsiStatus 2\r\n"}},
        {access::closeHideR, 0x34, 4, {"IO_in ScsiStatus 2\r\n", "cmdCloseHideR IO_in failed\r\n"}},
        {access::closeHideRW, 0x35, 4, {"IO_in ScsiStatus 2\r\n", "cmdCloseHideRW IO_in failed\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.sub));
        traces.clear();
        // Four bytes are queued even for the two commands that ask for none; the length check
        // below shows what was really requested.
        dev.reply({0xAB, 0xCD, 0xEF, 0x01});  // content ignored
        EXPECT_EQ(c.call(dev.handle), 0);
        // The record is not cleared between the cases, so the newest entry is the one to look at.
        EXPECT_EQ(cdbOf(dev.sent().back()), cdb(c.sub));
        EXPECT_TRUE(dev.sent().back().buffered);
        EXPECT_EQ(dev.sent().back().length, c.length);
        dev.reply({0}, 2);
        EXPECT_EQ(c.call(dev.handle), -4);
        // The traces were cleared before the successful call, so an exact match also shows that
        // success traced nothing.
        EXPECT_EQ(lines(), c.failed);
        traces.clear();
        EXPECT_EQ(c.call(UDISK_INVALID_HANDLE), -2);
        EXPECT_THAT(lines(), ElementsAre("INVALID device HANDLE \r\n"));
    }
}

TEST_F(LoginTest, InitUDiskWantsOneInTheFirstByte) {
    struct Case {
        std::vector<uint8_t> answer;
        uint8_t status;
        int result;
    } cases[] = {{{1, 0, 0, 0}, 0, 0},
                 {{1, 9, 9, 9}, 0, 0},
                 {{0, 1, 0, 0}, 0, -1},
                 {{2, 0, 0, 0}, 0, -1},
                 {{1, 0, 0, 0}, 2, -4}};
    // The first byte must be exactly 1: a 2 gives -1 just as 0 does, and the other bytes do not
    // matter. A failed SCSI status gives -4 even when the answer itself would pass.
    for (const Case& c : cases) {
        dev.reply(c.answer, c.status);
        EXPECT_EQ(access::initUDisk(dev.handle), c.result);
    }
    EXPECT_EQ(dev.sent()[0].sub(), 0x17);
    // Sent unbuffered, unlike the plain commands above, and its failure is traced as IO_in_d
    // instead of IO_in.
    EXPECT_FALSE(dev.sent()[0].buffered);
    EXPECT_EQ(dev.sent()[0].length, 4u);
    // One line for five calls: an answer other than 1 is reported only through the result, and
    // just the failed transfer leaves a trace.
    EXPECT_THAT(lines(), ElementsAre("IO_in_d ScsiStatus 2\r\n"));
    EXPECT_EQ(access::initUDisk(UDISK_INVALID_HANDLE), -2);
}

}  // namespace
}  // namespace udisk::test
