// SPDX-License-Identifier: Apache-2.0
// Password digests and the device's verification status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"
#include "udiskapi.h"

namespace udisk::access {

// A block of secret bytes that is cleared before its memory goes.
template <size_t N>
struct SecretBlock {
    uint8_t bytes[N] = {};
    SecretBlock() = default;
    SecretBlock(const SecretBlock&) = delete;
    SecretBlock& operator=(const SecretBlock&) = delete;
    ~SecretBlock();
};

void cleanse(void* data, size_t length);

template <size_t N>
SecretBlock<N>::~SecretBlock() {
    cleanse(bytes, N);
}

// A password has 1 to 255 bytes. The device's host software counted only a
// length's low 8 bits, so a longer password was checked as its first bytes
// (264 as 8); the commands refuse such a length instead.
inline constexpr int kMaxPasswordLength = 255;

// The byte count of a caller's length: 0 for anything outside 1 to 255, which
// the commands refuse before anything is read.
inline size_t passwordLength(int length) {
    return length > 0 && length <= kMaxPasswordLength ? static_cast<size_t>(length) : 0;
}

// SM3 over passwordLength(length) bytes of `password` into `digest`; false when the
// digest could not be computed (then `digest` is all zero).
bool passwordDigest(const unsigned char* password, int length, uint8_t (&digest)[protocol::kDigestSize]);

// Sleeps 500 ms, then reads the 4-byte status of the last password operation
// with the kind's status sub-command and the form (protocol::kModePresent or
// kModeChange): 0 accepted, -5 refused (no further attempts), otherwise the
// device's count of attempts left; -4 when the read fails.
int queryVerifyStatus(DeviceHandle handle, protocol::Sub sub, uint8_t mode);

}  // namespace udisk::access
