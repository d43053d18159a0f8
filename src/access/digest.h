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

// The low 8 bits of a caller's password length: the byte count. A negative
// length counts as none, so the callers refuse it before anything is read.
inline size_t passwordLength(int length) { return length < 0 ? 0 : static_cast<size_t>(length) & 0xFF; }

// SM3 over passwordLength(length) bytes of `password` into `digest`; false when the
// digest could not be computed (then `digest` is all zero).
bool passwordDigest(const unsigned char* password, int length, uint8_t (&digest)[protocol::kDigestSize]);

// Sleeps 500 ms, then reads the 4-byte status of the last password operation
// with the kind's status sub-command and the form (protocol::kModePresent or
// kModeChange): 0 accepted, -5 refused (no further attempts), otherwise the
// device's count of attempts left; -4 when the read fails.
int queryVerifyStatus(DeviceHandle handle, protocol::Sub sub, uint8_t mode);

}  // namespace udisk::access
