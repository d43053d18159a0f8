// SPDX-License-Identifier: Apache-2.0
// Every sub-command name against its byte on the wire, written out here so
// that a wrong value cannot hide behind the name both sides share; and the
// virtual device has a handler under that name for the command's direction.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/firmware.h"
#include "protocol/protocol.h"

namespace udisk::test {
namespace {

using protocol::Direction;
using protocol::Sub;

// Pins the protocol constants to numbers typed in by hand: sub-command bytes, layout offsets and
// sizes, and the little-endian helpers. The first test walks a table of sub-commands, compares
// each with its byte, and looks that byte up in a firmware object filled by installFamilies. The
// layout tests need no firmware; they compare named constants and converted integers with
// literals. No device is opened, and the tests share nothing but the constant table and the two
// direction aliases.
struct Case {
    Sub sub;
    uint8_t wire;
    Direction direction;          // the data direction of the library's request
    bool handled = true;          // the virtual device answers it
    // The default copies the member declared before it, so a row that leaves it out has the same
    // direction looked up twice. HiddenPart sets it and therefore has to spell out handled as
    // well: 0x0C is looked up ToHost, then ToDevice.
    Direction other = direction;  // a second direction served by the same sub-command
};

constexpr Direction In = Direction::ToHost;
constexpr Direction Out = Direction::ToDevice;

// Rows ascend by wire byte. The test visits only what is listed, so a new sub-command is unchecked
// until it gets a row, and gaps such as 0x05 assert nothing.
const Case kCases[] = {
    {Sub::GetTotalSectorCnt, 0x01, In},
    {Sub::GetPartTbl, 0x02, In},
    {Sub::SetPartTbl, 0x03, Out},
    {Sub::WriteISOChunk, 0x04, Out},
    {Sub::USBReset, 0x07, In},
    {Sub::GetChipid, 0x08, In},
    {Sub::Login, 0x09, Out},
    {Sub::Logout, 0x0A, In},
    {Sub::ChangePasswd, 0x0B, Out},
    {Sub::HiddenPart, 0x0C, In, true, Out},
    {Sub::GetLunIdx, 0x0D, In},
    {Sub::ChipReset, 0x0E, In},
    {Sub::AdministratorPassword, 0x11, Out},
    {Sub::AdministratorStatus, 0x12, In},
    {Sub::ConfiguratorPassword, 0x13, Out},
    {Sub::ConfiguratorStatus, 0x14, In},
    {Sub::InitUDisk, 0x17, In},
    {Sub::HiddenPartRdOOB, 0x1C, In},
    {Sub::SetVendorProductdescriptor, 0x20, Out},
    {Sub::SetPidVidSnVersionVendorProductdescriptor, 0x21, Out},
    {Sub::HideRPassword, 0x23, Out},
    {Sub::HideRStatus, 0x24, In},
    {Sub::HideRWPassword, 0x25, Out},
    {Sub::HideRWStatus, 0x26, In},
    {Sub::SetInitialAdd, 0x27, Out},
    {Sub::SetInitialCut, 0x28, Out},
    {Sub::ConfigOver, 0x29, In},
    {Sub::FirmwareToGenerateKeyPair, 0x2A, In},
    {Sub::SendGenerateECKey, 0x2B, Out},
    {Sub::UpdateSM1, 0x2C, In},
    {Sub::HidePartitionPoints, 0x2D, In},
    {Sub::GetDevVenderProduct, 0x30, In},
    {Sub::GetDevVidPidSn, 0x31, In},
    {Sub::GetFirmwareVersion, 0x32, In},
    {Sub::IsQueltDev, 0x33, In},
    {Sub::CloseHideR, 0x34, In},
    {Sub::CloseHideRW, 0x35, In},
    {Sub::ProducePubKey, 0x36, In},
    {Sub::SendEncryptBuf, 0x37, Out},
    {Sub::RecvDecryptData, 0x38, In},
    {Sub::SendIDAndSignData, 0x39, Out},
    {Sub::RecvSignEncryptdata, 0x3A, In},
    {Sub::GetIdAndSignData, 0x3B, In},
    {Sub::SendEncSignData, 0x3C, Out},
    {Sub::FrimVerifyDataResult, 0x3D, In},
    {Sub::RecvEncryptDataFromUSB, 0x3F, In},
    {Sub::LimitedHiddenPartRead, 0x41, In},
    {Sub::LimitedHiddenPartWr, 0x42, Out},
    {Sub::GetHidePartSize, 0x43, In},
    {Sub::UserStatus, 0x44, In},
    {Sub::PartInfo, 0x46, In},
    {Sub::SetPartInfo, 0x47, Out},
    {Sub::BeginUpdateData, 0x48, In},
    {Sub::EndUpdateData, 0x49, In},
    {Sub::WriteRestoreISOChunk, 0x4A, Out},
    {Sub::TempReadOnlyOn, 0x4B, Out},
    {Sub::TempReadOnlyOff, 0x4C, Out},
    {Sub::SetDataAdd, 0xD3, In},
    {Sub::GetDataAdd, 0xD4, In},
    {Sub::SetDataCut, 0xD5, In},
    {Sub::GetDataCut, 0xD6, In},
    {Sub::GetRandom, 0xD7, In},
};

TEST(SubCommands, EachNameIsItsWireByteAndTheVirtualDeviceAnswersIt) {
    emulator::Firmware firmware;
    emulator::installFamilies(firmware);
    for (const Case& c : kCases) {
        // Streamed as uint8_t the byte would print as a character; widened to int, 0x0C prints as
        // "c".
        SCOPED_TRACE(testing::Message() << "sub-command 0x" << std::hex << int{c.wire});
        EXPECT_EQ(static_cast<uint8_t>(c.sub), c.wire);
        if (!c.handled) continue;
        for (Direction direction : {c.direction, c.other}) {
            // Looked up by the literal byte, not by c.sub, so a wrong enumerator value fails the
            // comparison above without also upsetting the lookup.
            const emulator::Firmware::Entry* entry = firmware.find(c.wire, direction);
            // ASSERT, because the next line dereferences the entry; a missing handler ends the
            // whole test at that row.
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->direction, direction);
        }
    }
}

// The layouts both sides build from the names, against the numbers on the
// wire: a wrong name would otherwise pass every test in which the library
// and the virtual device agree with each other.
TEST(Layouts, NamedOffsetsAndLengthsAreTheWireNumbers) {
    struct Named {
        const char* name;
        uint32_t value, wire;
    };
    // Several sizes are sums of others: the key upload is 64 + 32 = 96, and the send overhead is
    // X1, Y1 and C3 at 32 bytes each, which is why C2 also starts at 96.
    const Named named[] = {
        {"cmdSetPartInfo first value", protocol::kPartInfoFirstByte, 2},
        {"cmdSetPartInfo second value", protocol::kPartInfoSecondByte, 3},
        {"pid", protocol::kPidOffset, 0},
        {"vid", protocol::kVidOffset, 2},
        {"spare record", protocol::kSpareRecordSize, 16},
        {"spare record: writes", protocol::kSpareWritesOffset, 4},
        {"spare record: 0xFF from", protocol::kSpareFillOffset, 8},
        {"SM2 field", protocol::kFieldSize, 32},
        {"public key", protocol::kPublicKeySize, 64},
        {"key upload", protocol::kKeyUploadSize, 96},
        {"signature", protocol::kSignatureSize, 64},
        {"signature answer", protocol::kSignAnswerSize, 96},
        {"identity and message", protocol::kIdAndMessageSize, 21},
        {"ciphertext: Y1", protocol::kCipherY1Offset, 32},
        {"ciphertext: C3", protocol::kCipherC3Offset, 64},
        {"ciphertext: C2", protocol::kCipherC2Offset, 96},
        {"send overhead", protocol::kSendOverhead, 96},
        {"receive overhead", protocol::kReceiveOverhead, 128},
    };
    // The compared expressions read the same for every row, so the name is what identifies a
    // failing one.
    for (const Named& n : named) EXPECT_EQ(n.value, n.wire) << n.name;
}

TEST(Layouts, LittleEndianValuesOfEveryWidth) {
    const uint8_t bytes[8] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
    EXPECT_EQ(protocol::readLe<uint16_t>(bytes), 0x5678u);
    EXPECT_EQ(protocol::readLe<uint32_t>(bytes), 0x12345678u);
    EXPECT_EQ(protocol::readLe<uint32_t>(bytes + 4), 0x9ABCDEF0u);  // the top bit is no sign
    // Bytes 4-7 form the upper half: 0x9ABCDEF0 shifted left by 32, with 0x12345678 below it.
    EXPECT_EQ(protocol::readLe<uint64_t>(bytes), 0x9ABCDEF012345678ull);

    uint8_t out[9];
    // The two writes cover 4 + 2 = 6 of the nine bytes; the other three keep 0xEE unless a write
    // runs over.
    std::memset(out, 0xEE, sizeof out);
    protocol::writeLe(out, uint32_t{0x9ABCDEF0});
    // The type of the argument sets the width, so the braces matter: 0x8001 goes out as 01 80 at
    // offsets 4 and 5.
    protocol::writeLe(out + 4, uint16_t{0x8001});
    static constexpr uint8_t expected[9] = {0xF0, 0xDE, 0xBC, 0x9A, 0x01,
                                            0x80, 0xEE, 0xEE, 0xEE};  // nothing past its width
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
    static_assert(protocol::readLe<uint16_t>(expected + 4) == 0x8001, "usable in constant expressions");
}

}  // namespace
}  // namespace udisk::test
