// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <fstream>

#include "access/access.h"
#include "access/digest.h"
#include "emulator/firmware.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using access::Role;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the password commands against the virtual device and checks both what the caller gets back
// and what the device then holds. The fixture's helpers turn strings into the pointer and length
// pairs that the access functions take, while state() and readFile() look at the device's side.
// Each password kind starts with five attempts, which wrong passwords use up and a right one
// restores, so the expected numbers depend on the order of calls within a test. The last cases
// cover what reaches the device's files, a lost answer and malformed commands.
const unsigned char* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }
// The access functions take int lengths; the string's terminating zero is not counted.
int size(const std::string& text) { return static_cast<int>(text.size()); }

class AccessDeviceTest : public VirtualDeviceTest {
protected:
    int login(const std::string& password) { return access::login(handle, bytes(password), size(password)); }
    int changeUser(const std::string& oldPassword, const std::string& newPassword) {
        return access::changePasswd(handle, bytes(oldPassword), size(oldPassword), bytes(newPassword),
                                    size(newPassword));
    }
    int present(Role role, const std::string& password) {
        return access::presentPassword(role, handle, bytes(password), size(password));
    }
    int change(Role role, const std::string& oldPassword, const std::string& newPassword) {
        return access::changePassword(role, handle, bytes(oldPassword), size(oldPassword), bytes(newPassword),
                                      size(newPassword));
    }
    bool loggedIn() { return state("session")["loggedIn"].get<bool>(); }
    // A file that cannot be opened reads as an empty string, not as an error.
    std::string readFile(const std::string& name) {
        std::ifstream in(dir.file(name));
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(AccessDeviceTest, WrongPasswordsCountDownAndTheRightOneLogsIn) {
    // The result is the number of attempts left after this one: five at the start, so 4 and then
    // 3.
    EXPECT_EQ(login("wrong"), 4);
    EXPECT_EQ(login("wrong"), 3);
    EXPECT_FALSE(loggedIn());
    EXPECT_EQ(login("user1234"), 0);
    EXPECT_TRUE(loggedIn());
    EXPECT_EQ(state("access")["passwords"]["user"]["attemptsLeft"], 5);  // reset by the right password
    // Gives 4 and not 2, because the successful login put the counter back to five.
    EXPECT_EQ(login("wrong"), 4);
    EXPECT_EQ(access::logout(handle), 0);
    EXPECT_FALSE(loggedIn());
    // One pause for each of the four logins, right or wrong; logout adds none.
    EXPECT_THAT(os.sleeps, ElementsAre(500u, 500u, 500u, 500u));
    EXPECT_TRUE(lines().empty());
}

TEST_F(AccessDeviceTest, ChangeNeedsTheRightOldPassword) {
    // A change with a wrong old password uses up an attempt from the same counter as login, which
    // is why the login on the next line returns 3 and not 4.
    EXPECT_EQ(changeUser("not-it", "fresh-pass"), 4);
    EXPECT_EQ(login("fresh-pass"), 3);  // the store is unchanged
    EXPECT_EQ(changeUser("user1234", "fresh-pass"), 0);
    // The old password now counts as a wrong one. The result is 4 because the successful change
    // restored the counter, which had stood at 3.
    EXPECT_EQ(login("user1234"), 4);
    EXPECT_EQ(login("fresh-pass"), 0);
    reopen();  // the new digest persists
    EXPECT_EQ(login("fresh-pass"), 0);
}

TEST_F(AccessDeviceTest, LockoutRefusesEvenTheRightPassword) {
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) results.push_back(login("guess" + std::to_string(i)));
    // The fifth wrong password leaves no attempts, and that is reported as -5: a plain count of 0
    // would read as success.
    EXPECT_THAT(results, ElementsAre(4, 3, 2, 1, -5));
    // Once locked, the right password neither logs in nor restores the counter, and it cannot be
    // used to change the password either.
    EXPECT_EQ(login("user1234"), -5);
    EXPECT_EQ(changeUser("user1234", "other-pass"), -5);
    EXPECT_FALSE(loggedIn());
    // Other kinds keep their own counters.
    EXPECT_EQ(present(Role::Administrator, "admin123"), 0);
}

TEST_F(AccessDeviceTest, NoEncryptedPartitionNoLogin) {
    // Leaves only flag 0x02 set, so the device has no encrypted partition to log in to.
    setState("/partition/flags", 0x02);
    device().changed();
    EXPECT_EQ(login("user1234"), -10);
    EXPECT_FALSE(loggedIn());
    // The -10 refusal costs no attempt, even though a password was presented.
    EXPECT_EQ(state("access")["passwords"]["user"]["attemptsLeft"], 5);
}

TEST_F(AccessDeviceTest, HiddenAreaPasswordsOpenAndCloseCommandsShut) {
    auto hidden = [&] { return state("session")["hiddenAccess"].get<std::string>(); };
    // The read-write password is wrong for the read role: each role has its own password, and this
    // try costs HideR one attempt.
    EXPECT_EQ(present(Role::HideR, "hiderw12"), 4);
    EXPECT_EQ(hidden(), "closed");
    EXPECT_EQ(present(Role::HideR, "hider123"), 0);
    EXPECT_EQ(hidden(), "read");
    EXPECT_EQ(access::closeHideRW(handle), 0);  // closes only the read-write opening
    EXPECT_EQ(hidden(), "read");
    EXPECT_EQ(access::closeHideR(handle), 0);
    EXPECT_EQ(hidden(), "closed");
    EXPECT_EQ(present(Role::HideRW, "hiderw12"), 0);
    EXPECT_EQ(hidden(), "readwrite");
    EXPECT_EQ(present(Role::HideR, "hider123"), 0);  // does not narrow an open read-write area
    EXPECT_EQ(hidden(), "readwrite");
    // Closes the area completely. It does not fall back to "read", although the read password was
    // also accepted while the area was open.
    EXPECT_EQ(access::closeHideRW(handle), 0);
    EXPECT_EQ(hidden(), "closed");
}

TEST_F(AccessDeviceTest, RolePasswordsChangeAndLockPerKind) {
    EXPECT_EQ(change(Role::Configurator, "config12", "config-new"), 0);
    // The old password fails after the change and leaves 4 of the five attempts; the new one on
    // the next line restores them.
    EXPECT_EQ(present(Role::Configurator, "config12"), 4);
    EXPECT_EQ(present(Role::Configurator, "config-new"), 0);
    EXPECT_EQ(change(Role::HideRW, "hiderw12", "rw-new"), 0);
    EXPECT_EQ(present(Role::HideRW, "rw-new"), 0);
    // Uses up four of the five attempts, so the next wrong password is the one that locks the
    // role.
    for (int i = 0; i < 4; ++i) present(Role::Administrator, "x");
    EXPECT_EQ(present(Role::Administrator, "x"), -5);
    EXPECT_EQ(present(Role::Administrator, "admin123"), -5);
    // The administrator lockout leaves the user's counter alone.
    EXPECT_EQ(login("user1234"), 0);
    EXPECT_EQ(access::configOver(handle), 0);
    EXPECT_EQ(state("access")["configured"], true);
    EXPECT_EQ(access::updateSM1(handle), 0);
    EXPECT_EQ(access::initUDisk(handle), 0);
}

TEST_F(AccessDeviceTest, SecretsStayOutOfTheTranscriptAndTheState) {
    // The transcript has to be on before the first password command, or there would be nothing to
    // search.
    setState("/settings/transcript", true);
    device().changed();
    const std::string password = "user1234";
    uint8_t digest[protocol::kDigestSize];
    ASSERT_TRUE(access::passwordDigest(bytes(password), size(password), digest));
    // The digest, not the password, is what a leaked data phase would show, so the transcript is
    // searched for its hex form.
    const std::string digestHex = emulator::toHex(digest, sizeof digest);
    ASSERT_EQ(login(password), 0);
    ASSERT_EQ(changeUser(password, "second-pw"), 0);
    ASSERT_EQ(present(Role::HideRW, "hiderw12"), 0);
    const std::string transcript = readFile("transcript.jsonl");
    // The second command byte tells the three apart: 09 is the login, 0B the change of the user
    // password and 25 the read-write role's password. The command stays readable and only its data
    // is replaced.
    EXPECT_THAT(transcript, HasSubstr("\"cdb\":\"FC090000000000000000000000000000\",\"data\":\"redacted\""));
    EXPECT_THAT(transcript, HasSubstr("\"cdb\":\"FC0B0000000000000000000000000000\",\"data\":\"redacted\""));
    EXPECT_THAT(transcript, HasSubstr("\"cdb\":\"FC250000000000000000000000000000\",\"data\":\"redacted\""));
    EXPECT_THAT(transcript, Not(HasSubstr(digestHex)));
    const std::string stateFile = readFile("device.json");
    EXPECT_THAT(stateFile, Not(HasSubstr("user1234")));
    EXPECT_THAT(stateFile, Not(HasSubstr("second-pw")));
    EXPECT_TRUE(lines().empty());
}

TEST_F(AccessDeviceTest, FailedStatusReadAfterADeliveredPassword) {
    // Fails just the first status read with sub-command 0x44. The command that carries the
    // password goes through, so -4 does not tell a caller that the login was refused.
    device().addFault({{"sub", 0x44}, {"action", "status"}, {"status", 2}, {"count", 1}});
    EXPECT_EQ(login("user1234"), -4);
    EXPECT_TRUE(loggedIn());  // the device took the password; only its answer was lost
    EXPECT_THAT(lines(), ElementsAre("IO_in_d ScsiStatus 2\r\n", "cmdHideRWStat IO_in_d failed\r\n"));
}

TEST_F(AccessDeviceTest, FirmwareRefusesMalformedPasswordCommands) {
    uint8_t data[64] = {};
    // A present form with 64 bytes, a change form with 32, an unknown form byte.
    EXPECT_EQ(transport::IO_out_d(handle, 64, transport::VendorCdb(protocol::Sub{0x25}), data), 0);
    // Byte 9 chooses the form: 0 presents a password with 32 bytes of data, 1 changes it with 64.
    EXPECT_EQ(transport::IO_out_d(handle, 32, transport::VendorCdb(protocol::Sub{0x25}).byte(9, 1), data), 0);
    EXPECT_EQ(transport::IO_out_d(handle, 32, transport::VendorCdb(protocol::Sub{0x25}).byte(9, 2), data), 0);
    EXPECT_EQ(transport::IO_out_d(handle, 16, transport::VendorCdb(protocol::Sub{0x09}), data), 0);
    // Malformed commands are turned away before a password is compared, so neither counter moves.
    EXPECT_EQ(state("access")["passwords"]["hideRW"]["attemptsLeft"], 5);
    EXPECT_EQ(state("access")["passwords"]["user"]["attemptsLeft"], 5);
}

}  // namespace
}  // namespace udisk::test
