// SPDX-License-Identifier: Apache-2.0
// The Win32 request blocks, byte by byte, as the system receives them.
#include <gmock/gmock.h>

#include <cstring>
#include <vector>

#include "platform/win32/request_block.h"
#include "transport/transfer.h"

namespace udisk::platform::win32 {
namespace {

// The blocks are read as raw bytes rather than through their members, so a member that moves,
// widens or gains padding shows up as a wrong value at a fixed offset.
uint32_t le32At(const void* block, size_t offset) {
    return protocol::readLe<uint32_t>(static_cast<const uint8_t*>(block) + offset);
}
uint16_t le16At(const void* block, size_t offset) {
    return protocol::readLe<uint16_t>(static_cast<const uint8_t*>(block) + offset);
}
uint8_t byteAt(const void* block, size_t offset) { return static_cast<const uint8_t*>(block)[offset]; }

// A request as the transport builds it for each primitive.
ScsiRequest request(protocol::Direction direction, bool buffered, uint8_t* data, uint32_t length) {
    ScsiRequest r;
    // Both primitives get the same command, so one expected byte list serves buffered and direct
    // blocks. The 16-bit value lands at bytes 2 and 3 as 01 02, the 32-bit one at bytes 4 to 7 as
    // 21 43 65 87, low byte first.
    transport::VendorCdb cdb(protocol::Sub{0x0C});
    cdb.value16(0x0201).value32(0x87654321).byte(8, 7).byte(9, 1);
    std::memcpy(r.cdb, cdb.bytes, 16);
    r.direction = direction;
    r.buffered = buffered;
    r.data = data;
    r.length = length;
    // The two time-outs differ on purpose: the tests find 2 seconds in the buffered block and 6 in
    // the direct one, both at offset 16.
    r.timeoutSeconds = buffered ? transport::kBufferedTimeout : transport::kDirectTimeout;
    r.targetId = transport::kTargetId;
    r.senseLength = transport::kSenseLength;
    return r;
}

void expectCdbAt28(const void* block) {
    // Bytes 0 and 1 come from the VendorCdb constructor, bytes 2 to 9 from the setters in
    // request(), and the last six must stay zero.
    const uint8_t expected[16] = {0xFC, 0x0C, 0x01, 0x02, 0x21, 0x43, 0x65, 0x87, 7, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(block) + 28, expected, 16), 0);
}

TEST(RequestBlock, BufferedBlockOfIoIn) {
    uint8_t area[1024];
    BufferedBlock block;
    std::memset(&block, 0xAB, sizeof block);  // every byte not set below must be zero
    ASSERT_TRUE(encodeBuffered(request(protocol::Direction::ToHost, true, area, 4), block));
    // 44 bytes of header, a gap of 4, 32 bytes of sense data at 48 and 1024 bytes of data at 80
    // make 1104.
    EXPECT_EQ(sizeof block, 1104u);
    EXPECT_EQ(le16At(&block, 0), 44);  // length of the pass-through structure
    EXPECT_EQ(byteAt(&block, 2), 0);   // SCSI status
    EXPECT_EQ(byteAt(&block, 3), 0);   // path id
    EXPECT_EQ(byteAt(&block, 4), 1);   // target id
    EXPECT_EQ(byteAt(&block, 5), 0);   // logical unit
    EXPECT_EQ(byteAt(&block, 6), 16);  // command-block length
    EXPECT_EQ(byteAt(&block, 7), 32);  // sense-data length
    EXPECT_EQ(byteAt(&block, 8), 1);   // data in
    // Padding between the one-byte direction and the four-byte length at offset 12; the fill above
    // would show here as 0xAB.
    EXPECT_EQ(byteAt(&block, 9) | byteAt(&block, 10) | byteAt(&block, 11), 0);
    EXPECT_EQ(le32At(&block, 12), 4u);   // data transfer length
    EXPECT_EQ(le32At(&block, 16), 2u);   // time-out, seconds
    EXPECT_EQ(le32At(&block, 20), 80u);  // offset of the data area
    EXPECT_EQ(le32At(&block, 24), 48u);  // offset of the sense area
    expectCdbAt28(&block);
    // Covers the gap, the sense area and the whole data area. The assertion stops at the first bad
    // byte instead of reporting up to 1060 of them.
    for (size_t i = 44; i < sizeof block; ++i) ASSERT_EQ(byteAt(&block, i), 0) << "offset " << i;
    // Only the header goes in. What comes back is the 80 bytes before the data plus the asked
    // length, so even a request for no data returns its status and sense.
    EXPECT_EQ(kBufferedInputLength, 44u);
    EXPECT_EQ(bufferedOutputLength(4), 84u);
    EXPECT_EQ(bufferedOutputLength(0), 80u);
}

TEST(RequestBlock, ZeroLengthIoInStillReadsFromTheDevice) {
    BufferedBlock block;
    ASSERT_TRUE(encodeBuffered(request(protocol::Direction::ToHost, true, nullptr, 0), block));
    // The direction follows the request and not the length: a null buffer with length 0 is
    // accepted and still marked as data in.
    EXPECT_EQ(byteAt(&block, 8), 1);
    EXPECT_EQ(le32At(&block, 12), 0u);
    EXPECT_EQ(le32At(&block, 20), 80u);
}

TEST(RequestBlock, BufferedDataBeyondTheAreaIsRefused) {
    // One byte more than the block's data area holds, so that 1024 is the last accepted length and
    // 1025 the first refused one.
    std::vector<uint8_t> big(1025);
    BufferedBlock block;
    EXPECT_TRUE(encodeBuffered(request(protocol::Direction::ToHost, true, big.data(), 1024), block));
    EXPECT_FALSE(encodeBuffered(request(protocol::Direction::ToHost, true, big.data(), 1025), block));
}

TEST(RequestBlock, DirectBlocksOfIoInDAndIoOutD) {
    uint8_t data[64];
    struct Case {
        protocol::Direction direction;
        uint8_t dataIn;
    } cases[] = {{protocol::Direction::ToHost, 1}, {protocol::Direction::ToDevice, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.dataIn));
        DirectBlock block;
        std::memset(&block, 0xAB, sizeof block);
        encodeDirect(request(c.direction, false, data, sizeof data), block);
        // The same header, gap and sense area as in the buffered block (44 + 4 + 32), but no data
        // area after them.
        EXPECT_EQ(sizeof block, 80u);
        EXPECT_EQ(le16At(&block, 0), 44);
        EXPECT_EQ(byteAt(&block, 2), 0);
        EXPECT_EQ(byteAt(&block, 3), 0);
        EXPECT_EQ(byteAt(&block, 4), 1);
        EXPECT_EQ(byteAt(&block, 5), 0);
        EXPECT_EQ(byteAt(&block, 6), 16);
        EXPECT_EQ(byteAt(&block, 7), 32);
        EXPECT_EQ(byteAt(&block, 8), c.dataIn);
        EXPECT_EQ(byteAt(&block, 9) | byteAt(&block, 10) | byteAt(&block, 11), 0);
        EXPECT_EQ(le32At(&block, 12), 64u);
        EXPECT_EQ(le32At(&block, 16), 6u);
        // Where the buffered block holds the offset 80, this one holds the address of the caller's
        // data. The field is four bytes wide, since the sense offset follows at 24, so the layout
        // is that of a 32-bit build.
        EXPECT_EQ(le32At(&block, 20), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)));
        EXPECT_EQ(le32At(&block, 24), 48u);
        expectCdbAt28(&block);
        for (size_t i = 44; i < sizeof block; ++i) ASSERT_EQ(byteAt(&block, i), 0) << "offset " << i;
    }
    EXPECT_EQ(kDirectLength, 80u);
}

TEST(RequestBlock, DecodeTakesStatusSenseAndTheBufferedAnswer) {
    uint8_t area[1024] = {};
    ScsiRequest r = request(protocol::Direction::ToHost, true, area, 4);
    BufferedBlock block;
    ASSERT_TRUE(encodeBuffered(r, block));
    // From here the test plays the system: it writes status, sense and data into the encoded
    // block, and decoding must carry them back to the request.
    block.header.ScsiStatus = 2;
    // The first and the last of the 32 sense bytes are set, so a copy that stops short is noticed.
    block.sense[0] = 0x70;
    block.sense[31] = 0x5A;
    // One byte more than the four asked for; the 0xEE must not reach the caller's area.
    const uint8_t answer[5] = {0x00, 0x00, 0x78, 0x00, 0xEE};
    std::memcpy(block.data, answer, sizeof answer);
    decodeBuffered(block, r);
    EXPECT_EQ(r.scsiStatus, 2);
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[31], 0x5A);
    EXPECT_EQ(std::memcmp(area, answer, 4), 0);
    EXPECT_EQ(area[4], 0);  // nothing past the asked length

    DirectBlock direct;
    ScsiRequest d = request(protocol::Direction::ToHost, false, area, 4);
    encodeDirect(d, direct);
    direct.header.ScsiStatus = 0x18;
    direct.sense[2] = 6;
    // Only status and sense are looked at here, because a direct block has no data area to copy
    // from.
    decodeDirect(direct, d);
    EXPECT_EQ(d.scsiStatus, 0x18);
    EXPECT_EQ(d.sense[2], 6);
}

}  // namespace
}  // namespace udisk::platform::win32
