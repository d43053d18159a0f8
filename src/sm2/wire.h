// SPDX-License-Identifier: Apache-2.0
// The byte layouts in which SM2 keys, ciphertexts and signatures cross the
// wire to and from the device, turned into and out of their host-side forms.
// Byte work only: no device commands, no process-wide key slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sm2/sm2fun.h"

namespace udisk::sm2::wire {

// The device's public-key answer (64 bytes, every 4-byte group reversed) as
// the field X || Y.
void publicKeyFromDevice(const uint8_t* answer, uint8_t* xy);

// A host key pair as the 96-byte upload X || Y || d; false when the key has
// no private scalar to give.
bool keyUpload(const Key& key, uint8_t* upload);

// The host-side ciphertext 04 || X1 || Y1 || C2 || C3 of a `length`-byte
// plaintext in the device's order X1 || Y1 || C3 || C2 (length + 96 bytes).
void ciphertextForDevice(const uint8_t* ciphertext, size_t length, uint8_t* block);
// The device's X1 || Y1 || C3 || C2 of a `length`-byte plaintext back to
// 04 || X1 || Y1 || C2 || C3 (length + 97 bytes).
void ciphertextFromDevice(const uint8_t* block, size_t length, uint8_t* ciphertext);

// A wire signature r || s (two 32-byte fields) as DER SEQUENCE { r, s };
// empty when the two cannot be paired.
std::vector<uint8_t> signatureToDer(const uint8_t* rs);
// A DER signature as the wire's r || s; false when it does not decode or a
// value does not fit its 32 bytes.
bool signatureFromDer(const uint8_t* der, size_t length, uint8_t* rs);

}  // namespace udisk::sm2::wire
