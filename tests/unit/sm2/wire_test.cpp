// SPDX-License-Identifier: Apache-2.0
// Signatures between the wire's r || s and DER, against encodings written out
// by hand: a field's leading zero bytes are not part of the DER integer, and a
// value with its top bit set takes a zero byte in front.
#include <gtest/gtest.h>

#include <vector>

#include "sm2/wire.h"

namespace udisk::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes field(std::initializer_list<uint8_t> tail, uint8_t fill = 0) {
    Bytes out(32 - tail.size(), fill);
    out.insert(out.end(), tail);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SignatureWire, RAndSToDerAndBack) {
    struct Case {
        const char* name;
        Bytes r, s, der;
    } cases[] = {
        {"r of one byte, s with its top bit set", field({0x01}), Bytes(32, 0x80),
         concat({{0x30, 0x26, 0x02, 0x01, 0x01, 0x02, 0x21, 0x00}, Bytes(32, 0x80)})},
        {"both 32 bytes below 2^255", Bytes(32, 0x7F), field({0x12, 0x34}),
         concat({{0x30, 0x26, 0x02, 0x20}, Bytes(32, 0x7F), {0x02, 0x02, 0x12, 0x34}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes rs = concat({c.r, c.s});
        EXPECT_EQ(sm2::wire::signatureToDer(rs.data()), c.der);
        Bytes back(64, 0xEE);
        ASSERT_TRUE(sm2::wire::signatureFromDer(c.der.data(), c.der.size(), back.data()));
        EXPECT_EQ(back, rs);
    }
}

TEST(SignatureWire, DerThatIsNoWireSignatureIsRefused) {
    struct Case {
        const char* name;
        Bytes der;
    } cases[] = {
        {"empty", {}},
        {"cut short", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02}},
        {"not a sequence", {0x04, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}},
        {"r of 33 bytes", concat({{0x30, 0x26, 0x02, 0x21, 0x01}, Bytes(32, 0x00), {0x02, 0x01, 0x01}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t rs[64];
        EXPECT_FALSE(sm2::wire::signatureFromDer(c.der.data(), c.der.size(), rs));
    }
}

}  // namespace
}  // namespace udisk::test
