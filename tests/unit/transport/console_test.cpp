// SPDX-License-Identifier: Apache-2.0
// The library's console: to the platform's console by default, all of it to
// a console receiver once one is installed.
#include <gmock/gmock.h>

#include <deque>

#include "sm2/channel.h"
#include "sm2/sm2fun.h"
#include "support/fixtures.h"
#include "transport/console.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the receiver was handed: "<event> <export>: <text>".
std::vector<std::string> g_received;
std::deque<std::string> g_answers;  // words for reads; empty: none

int UDISK_CALL receiver(int event, const char* exportName, const wchar_t* text, char* reply, int capacity) {
    static const char* const kinds[] = {"?", "out", "err", "pause", "read"};
    g_received.push_back(std::string(kinds[event]) + " " + exportName + ": " + unicode::wideToUtf8(text));
    if (event != UDISK_CONSOLE_READ) return 0;
    EXPECT_NE(reply, nullptr);
    if (g_answers.empty()) return 0;
    const std::string word = g_answers.front();
    g_answers.pop_front();
    std::snprintf(reply, static_cast<size_t>(capacity), "%s", word.c_str());
    return 1;
}

class ConsoleTest : public VirtualDeviceTest {
protected:
    void SetUp() override {
        VirtualDeviceTest::SetUp();
        g_received.clear();
        g_answers.clear();
        sm2::hostKey.reset();
    }
    void TearDown() override {
        console::setReceiver(nullptr);
        sm2::hostKey.reset();
        VirtualDeviceTest::TearDown();
    }
};

// One use of each kind that writes: narrow and wide output, an error line, the pause.
void writeEachKind() {
    console::out("IOCTL_DISK_GET_DRIVE_GEOMETRY ");
    console::outWide(L"Set Partition Table: Failed \r\n");
    console::err("error: sm2fun 464\n");
    console::pause();
}

TEST_F(ConsoleTest, WithoutAReceiverTheProcessConsoleIsUsed) {
    os.words = {"typed"};
    writeEachKind();
    char word[8];
    ASSERT_TRUE(console::readWord(L"prompt: ", word, sizeof word));
    EXPECT_STREQ(word, "typed");
    EXPECT_THAT(os.events, ElementsAre("out:IOCTL_DISK_GET_DRIVE_GEOMETRY ", "out:Set Partition Table: Failed \r\n",
                                       "err:error: sm2fun 464\n", "wait-for-key", "out:prompt: ", "read:typed"));
}

// Every use goes to the receiver, exactly as it would have been printed, with
// the export that is running; the console is not touched, not even to read.
TEST_F(ConsoleTest, AReceiverTakesEveryUseAndTheConsoleIsNotTouched) {
    EXPECT_EQ(console::setReceiver(receiver), nullptr);
    os.words = {"never read"};
    g_answers = {"a-word-longer-than-the-buffer", "ok"};
    {
        const console::ExportScope scope("cmdSomething");
        writeEachKind();
        char word[8];
        ASSERT_TRUE(console::readWord(L"Please input the ID data again : \n", word, sizeof word));
        EXPECT_STREQ(word, "a-word-");  // cut to the library's buffer, terminated
        ASSERT_TRUE(console::readWord(L"again: ", word, sizeof word));
        EXPECT_STREQ(word, "ok");
        EXPECT_FALSE(console::readWord(L"once more: ", word, sizeof word));  // the receiver gave none
    }
    console::out("outside any export\n");
    EXPECT_THAT(
        g_received,
        ElementsAre("out cmdSomething: IOCTL_DISK_GET_DRIVE_GEOMETRY ",
                    "out cmdSomething: Set Partition Table: Failed \r\n", "err cmdSomething: error: sm2fun 464\n",
                    "pause cmdSomething: ", "read cmdSomething: Please input the ID data again : \n",
                    "read cmdSomething: again: ", "read cmdSomething: once more: ", "out : outside any export\n"));
    EXPECT_THAT(os.events, IsEmpty());
    EXPECT_EQ(console::setReceiver(nullptr), receiver);
    console::out("back\n");
    EXPECT_THAT(os.events, ElementsAre("out:back\n"));
}

// The SM2 commands' lines, their wait for a key and the identity re-read all
// reach the receiver; an identity the receiver does not give ends the command
// as the end of input does.
TEST_F(ConsoleTest, SecureChannelCommandsUseTheReceiver) {
    ASSERT_EQ(sm2::firmwareToGenerateKeyPair(handle), 0);
    console::setReceiver(receiver);
    g_answers = {"ID-GIVEN"};
    EXPECT_EQ(sm2::usbSignPcVerify(handle, std::string(33, 'A').c_str()), 0);
    EXPECT_THAT(g_received, ElementsAre("read : Please input the ID data again : \n", "out : SM2_verify Success!\n"));
    g_received.clear();
    EXPECT_EQ(sm2::usbSignPcVerify(handle, std::string(40, 'B').c_str()), -3);
    EXPECT_THAT(g_received, ElementsAre("read : Please input the ID data again : \n"));

    g_received.clear();
    setState("/sm2/badSignature", true);
    EXPECT_EQ(sm2::usbSignPcVerify(handle, "ID"), -1);
    EXPECT_THAT(g_received, ElementsAre("err : error: SM2_VERIFY 575\n", "out : SM2_verify Failed!\n", "pause : "));
    EXPECT_THAT(os.events, IsEmpty());
    EXPECT_EQ(os.keyWaits, 0);
}

}  // namespace
}  // namespace udisk::test
