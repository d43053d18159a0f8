// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <cstring>

#include "device/identity.h"
#include "device/provisioning.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;

// Tests how the provisioning calls turn their arguments into requests and the outcome of a
// transfer into a return code: -2 for an invalid handle, -3 for a bad argument, -4 for a failed
// transfer. The scripted fixture records what is sent and plays back queued replies, so layouts
// and failures can be checked byte by byte. The virtual fixture runs the same calls against the
// emulator and reads the result back through queries and its JSON state. Trace lines pile up until
// they are cleared, so a test with several failures clears them between steps.
class ProvisioningTest : public CoreTest {
protected:
    Scripted dev = openScripted();
    // Unscripted requests succeed with a one-byte answer.
    void SetUp() override {
        dev.record->fallback = [](const Sent&) { return Reply{{0}, 0, false, 5}; };
    }
    void TearDown() override { transport::closeDevice(dev.handle); }
};

TEST_F(ProvisioningTest, ArgumentChecksComeFirstAndSendNothing) {
    const DeviceHandle bad = UDISK_INVALID_HANDLE;
    // The calls run while the array is being initialised, from top to bottom, so the traces arrive
    // in row order. Rows with several bad arguments show which check wins: the first has a bad
    // handle, zero ids and a null serial, and reports the handle.
    struct Case {
        int result;
        int expected;
        const char* line;  // null: no trace
    } cases[] = {
        {device::setPidVidSn(bad, 0, 0, nullptr), -2, "INVALID device HANDLE \r\n"},
        {device::setPidVidSn(dev.handle, 0, 0, nullptr), -3, "pid is NULL\r\n"},
        {device::setPidVidSn(dev.handle, 1, 0, nullptr), -3, "vid is NULL\r\n"},
        {device::setPidVidSn(dev.handle, 1, 1, nullptr), -3, "sn is NULL\r\n"},
        {device::setPidVidSn(dev.handle, 1, 1, "ABCDEFGHIJ"), -3, nullptr},  // ten characters
        {device::setVendorProduct(bad, nullptr, nullptr), -2, "INVALID device HANDLE \r\n"},
        {device::setVendorProduct(dev.handle, nullptr, nullptr), -3, "vendor is NULL\r\n"},
        {device::setVendorProduct(dev.handle, "v", nullptr), -3, "product is NULL\r\n"},
        {device::setVendorProduct(dev.handle, "0123456789ABCDEF", "p"), -3, nullptr},  // 16 bytes
        {device::setVendorProduct(dev.handle, "v", "0123456789ABCDEF"), -3, nullptr},
        // 16 bytes in UTF-8, though only 8 characters.
        {device::setVendorProduct(dev.handle, "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", "p"),
         -3, nullptr},
        {device::usbReset(bad), -2, "INVALID device HANDLE \r\n"},
        {device::chipReset(bad), -2, "INVALID device HANDLE \r\n"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected);
        if (c.line) expected.push_back(c.line);
    }
    // The whole list is compared, so a trace from a row marked null fails here too.
    EXPECT_EQ(lines(), expected);
    EXPECT_TRUE(dev.sent().empty());
}

TEST_F(ProvisioningTest, IdentityBlockLayout) {
    struct Case {
        const char* sn;
        std::vector<uint8_t> serialBytes;  // bytes 4-12
    } cases[] = {
        {"SN1234567", {'S', 'N', '1', '2', '3', '4', '5', '6', '7'}},  // nine characters fill bytes 4-12
        {"AB", {'A', 'B', 0, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Dropping the previous case's request lets the size check below mean exactly one request
        // per call.
        dev.record->sent.clear();
        // The product id is the first argument and leads the block: 0x5678 becomes 78 56, then
        // 0x1234 becomes 34 12.
        ASSERT_EQ(device::setPidVidSn(dev.handle, 0x5678, 0x1234, c.sn), 0);
        ASSERT_EQ(dev.sent().size(), 1u);
        const Sent& s = dev.sent()[0];
        EXPECT_EQ(s.sub(), 0x21);
        EXPECT_EQ(s.direction, protocol::Direction::ToDevice);
        EXPECT_FALSE(s.buffered);
        ASSERT_EQ(s.length, 16u);
        std::vector<uint8_t> block{0x78, 0x56, 0x34, 0x12};
        block.insert(block.end(), c.serialBytes.begin(), c.serialBytes.end());
        // Two ids of 2 bytes, 9 serial bytes and 3 zero bytes make the 16. A nine-character serial
        // has no terminator of its own; the zero after it belongs to this tail.
        block.insert(block.end(), {0, 0, 0});
        EXPECT_EQ(s.data, block) << c.sn;
    }
    EXPECT_TRUE(lines().empty());
}

std::vector<uint8_t> utf16Field(const std::u16string& text) {
    // Each field has room for 16 units and starts zeroed, so short text is padded. The loop has no
    // bound of its own: text must not exceed 16 units.
    std::vector<uint8_t> field(32, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        // Low byte first: U+4EA7 is stored as A7 4E, and the surrogate pair D83D DE00 as 3D D8 00
        // DE.
        field[2 * i] = static_cast<uint8_t>(text[i]);
        field[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return field;
}

TEST_F(ProvisioningTest, StringBlockLayout) {
    // The limit counts narrow bytes while the block holds UTF-16 units: "Größe AG" is 10 bytes in
    // and 8 units out. Its literal is split because the "e" would otherwise be read as another
    // digit of the \x9F escape.
    struct Case {
        const char* vendor;
        const char* product;
        std::u16string vendorUnits, productUnits;
    } cases[] = {
        {"Maker", "Disk", u"Maker", u"Disk"},
        {"ABCDEFGHIJKLMNO", "", u"ABCDEFGHIJKLMNO", u""},  // 15 bytes: bytes 30-31 stay zero
#if !defined(_WIN32)
        // Narrow text is UTF-8 here (the ANSI code page on Windows, which varies).
        // Multi-byte narrow text: 15 bytes, fewer characters.
        {"Gr\xC3\xB6\xC3\x9F"
         "e AG",
         "\xE4\xBA\xA7\xE5\x93\x81\xE5\x90\x8D\xE7\xA7\xB0\xE4\xB8\x80", u"Größe AG", u"产品名称一"},
        {"\xF0\x9F\x98\x80", "x", u"\U0001F600", u"x"},  // outside the BMP: a surrogate pair
#endif
    };
    for (const Case& c : cases) {
        dev.record->sent.clear();
        ASSERT_EQ(device::setVendorProduct(dev.handle, c.vendor, c.product), 0) << c.vendor;
        ASSERT_EQ(dev.sent().size(), 1u);
        const Sent& s = dev.sent()[0];
        EXPECT_EQ(s.sub(), 0x20);
        EXPECT_EQ(s.direction, protocol::Direction::ToDevice);
        ASSERT_EQ(s.length, 64u);
        // The vendor field comes first, bytes 0-31, and the product field follows at 32.
        std::vector<uint8_t> block = utf16Field(c.vendorUnits);
        std::vector<uint8_t> product = utf16Field(c.productUnits);
        block.insert(block.end(), product.begin(), product.end());
        EXPECT_EQ(s.data, block) << c.vendor;
    }
}

TEST_F(ProvisioningTest, FailedTransfers) {
    // The second argument is the SCSI status, which shows up again in the trace line of the
    // transfer.
    dev.reply({0}, 2);
    EXPECT_EQ(device::setPidVidSn(dev.handle, 1, 2, "S"), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_out_d ScsiStatus 2\r\n",
                                     "cmdSetPidVidSnVersionVendorProductdescriptor IO_out_d failed\r\n"));
    traces.clear();
    dev.reply({0}, 2);
    EXPECT_EQ(device::setVendorProduct(dev.handle, "v", "p"), -4);
    // Unlike its neighbours, setVendorProduct adds no line of its own after the transfer's.
    EXPECT_THAT(lines(), ElementsAre("IO_out_d ScsiStatus 2\r\n"));
    traces.clear();
    dev.reply({0}, 2);
    EXPECT_EQ(device::usbReset(dev.handle), -4);
    EXPECT_THAT(lines(), ElementsAre("IO_in ScsiStatus 2\r\n", "cmdUSBReset IO_in failed\r\n"));
}

TEST_F(ProvisioningTest, ResetsSendTheirCommand) {
    ASSERT_EQ(device::usbReset(dev.handle), 0);
    ASSERT_EQ(device::chipReset(dev.handle), 0);
    ASSERT_EQ(dev.sent().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Sent& s = dev.sent()[i];
        expectPlainCommand(s, i == 0 ? 0x07 : 0x0E);
        EXPECT_EQ(s.direction, protocol::Direction::ToHost);
    }
}

TEST_F(ProvisioningTest, ChipResetSucceedsWhateverTheTransferDid) {
    dev.reply({0}, 2);
    // usbReset turns the same status into -4; here the trace is the only sign of the failure.
    EXPECT_EQ(device::chipReset(dev.handle), 0);
    EXPECT_THAT(lines(), ElementsAre("IO_in ScsiStatus 2\r\n"));  // the primitive's line only
    traces.clear();
    dev.refuse(19);
    EXPECT_EQ(device::chipReset(dev.handle), 0);
    ASSERT_EQ(lines().size(), 1u);
    // rfind with position 0 is a prefix test; the text after the error number is left open.
    EXPECT_EQ(lines()[0].rfind("IO_in DeviceIoControl failed failed with error 19: ", 0), 0u);
}

// Provisioning the virtual device, read back through the identity queries.
class VirtualProvisioningTest : public VirtualDeviceTest {};

TEST_F(VirtualProvisioningTest, RoundTripThroughTheIdentityQueries) {
    // Mind the order: the setter takes pid before vid, the getter fills vid before pid.
    ASSERT_EQ(device::setPidVidSn(handle, 0xBEEF, 0x0483, "QX2024001"), 0);
    ASSERT_EQ(device::setVendorProduct(handle, "Secure Co", "Vault 64G"), 0);
    reopen();
    unsigned short vid = 0, pid = 0;
    unsigned char sn[9];
    ASSERT_EQ(device::getDevVidPidSn(handle, &vid, &pid, sn), 0);
    EXPECT_EQ(vid, 0x0483);
    EXPECT_EQ(pid, 0xBEEF);
    // The nine serial bytes come without a terminator, so the length has to be given.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sn), 9), "QX2024001");
    char vendor[16] = {}, product[16] = {};
    ASSERT_EQ(device::getDevVenderProduct(handle, vendor, product), 0);
    EXPECT_STREQ(vendor, "Secure Co");
    EXPECT_STREQ(product, "Vault 64G");
    EXPECT_EQ(state("identity")["serial"], "QX2024001");

    // A shorter serial number replaces the whole field.
    ASSERT_EQ(device::setPidVidSn(handle, 1, 2, "AB"), 0);
    ASSERT_EQ(device::getDevVidPidSn(handle, &vid, &pid, sn), 0);
    // The explicit 9 keeps the embedded zeros; without it the expected string would end after
    // "AB".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sn), 9), std::string("AB\0\0\0\0\0\0\0", 9));
    // Fifteen characters come back as all fifteen bytes.
    ASSERT_EQ(device::setVendorProduct(handle, "ABCDEFGHIJKLMNO", "x"), 0);
    // The '#' filling shows that the query writes 15 bytes and no terminator. A caller who wants a
    // C string has to zero the buffer beforehand, as the first read in this test does.
    std::memset(vendor, '#', sizeof vendor);
    ASSERT_EQ(device::getDevVenderProduct(handle, vendor, product), 0);
    EXPECT_EQ(std::string(vendor, 16), "ABCDEFGHIJKLMNO#");
    EXPECT_TRUE(lines().empty());
}

TEST_F(VirtualProvisioningTest, DeviceRefusesAnUnprintableSerial) {
    ASSERT_EQ(device::setPidVidSn(handle, 1, 2, "OLD"), 0);
    // Split so that "B" is not taken as a further digit of the hex escape.
    EXPECT_EQ(device::setPidVidSn(handle, 3, 4,
                                  "A\x01"
                                  "B"),
              -4);
    EXPECT_EQ(state("identity")["serial"], "OLD");
    // The pid is still 1, not 3: a refused block changes neither the serial nor the ids.
    EXPECT_EQ(state("identity")["pid"], 1);
}

TEST_F(VirtualProvisioningTest, ResetsEndTheSessionAndKeepTheState) {
    // The state is set up again on each pass because the first reset has already cleared the
    // session.
    for (auto reset : {device::usbReset, device::chipReset}) {
        setState("/session/loggedIn", true);
        setState("/session/hiddenAccess", "readwrite");
        setState("/hidden/updating", true);
        setState("/counters/add/0", 5);
        setState("/identity/serial", "KEEP00001");
        ASSERT_EQ(reset(handle), 0);
        EXPECT_EQ(state("session")["loggedIn"], false);
        EXPECT_EQ(state("session")["hiddenAccess"], "closed");
        EXPECT_EQ(state("hidden")["updating"], false);
        EXPECT_EQ(state("counters")["add"][0], 5);
        EXPECT_EQ(state("identity")["serial"], "KEEP00001");
    }
}

TEST_F(VirtualProvisioningTest, ChipResetOfADeviceThatDropsOff) {
    device().addFault(emulator::Json{{"sub", 0x0E}, {"action", "gone"}});
    EXPECT_EQ(device::chipReset(handle), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("IO_in DeviceIoControl failed failed with error ", 0), 0u);
    // The fault names only 0x0E, yet 0x07 fails too: the device stays away once it has dropped
    // off.
    EXPECT_EQ(device::usbReset(handle), -4);  // still gone
}

}  // namespace
}  // namespace udisk::test
