// SPDX-License-Identifier: Apache-2.0
// The host key pair kept by the process: loaded from and read out as DER
// bytes (PKCS#8 PrivateKeyInfo), so that a host key can outlive the process
// that made it. The library does no file I/O here: callers store the bytes.
// Both hold stateMutex(), as the commands that use the host key do.
#pragma once

#include <cstdint>

namespace udisk::sm2 {

// Replaces hostKey by the SM2 key pair of a PKCS#8 PrivateKeyInfo. 0 on
// success; -3 for a null buffer or a length that is not positive; -1 when
// the bytes are not one PKCS#8 structure, the key is not on the SM2 curve,
// its scalar is not in 1..n-1, or its public point does not belong to it.
// On failure hostKey stays as it was.
int importHostKey(const uint8_t* der, int length);

// Writes hostKey as a PKCS#8 PrivateKeyInfo and returns its length. A null
// buffer with capacity 0 only asks for the length. -5 when there is no host
// key; -3 for a null buffer with a capacity, a negative capacity, or one
// smaller than the length (nothing is written then); -1 when encoding fails.
int exportHostKey(uint8_t* der, int capacity);

}  // namespace udisk::sm2
