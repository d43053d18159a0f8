// SPDX-License-Identifier: Apache-2.0
// sm2/: the SM2 secure channel. Its commands (this header), the SM2 routines
// over OpenSSL with the process-wide key slots (sm2fun.h), the host key pair
// in and out as DER bytes (host_key.h) and the byte layouts of keys,
// ciphertexts and signatures on the wire (wire.h). Uses transport/ (the
// console among it), protocol/ and OpenSSL; nothing else.
//
// The secure-channel commands: device random, key provisioning, the
// encrypted buffer exchange, signatures in both directions and the
// device-encrypt, host-decrypt exchange.
#pragma once

#include <cstdint>

#include "sm2/sm2fun.h"
#include "udiskapi.h"

namespace udisk::sm2 {

// Exported commands. Those that use the process-wide SM2 state (host key
// generation, the encrypted exchanges, both signature exchanges) hold
// stateMutex() while they run; random bytes and the device's key generation
// touch none of it.
int getRandom(DeviceHandle handle, unsigned char* buf, unsigned int len);
int firmwareToGenerateKeyPair(DeviceHandle handle);
int sendGenerateECKey(DeviceHandle handle);
int sendBuf(DeviceHandle handle, const unsigned char* buf, int nlength);
int usbSignPcVerify(DeviceHandle handle, const char* id);
int pcSignUsbVerify(DeviceHandle handle);
int usbEncPcDec(DeviceHandle handle, unsigned char* out, int len);
// The device's verdict read by the last pcSignUsbVerify of the process.
int lastDeviceVerdict(unsigned char* verdict);

// Internal device commands (their trace lines keep the device's command
// names: cmdProducePubKey, cmdSendEncryptBuf, ...).
// Reads the device's public key into `key`, owned by the caller, with `id`
// attached unless null (an empty text is an identity); -1 when the device's
// field is not a key (`key` is then empty).
int readDevicePublicKey(DeviceHandle handle, const char* id, KeyPtr& key);
// The encrypted buffer in the device's order, and the device's decryption of it.
int sendCiphertext(DeviceHandle handle, const uint8_t* block, int nlength);
int receiveDecrypted(DeviceHandle handle, uint8_t* answer, int nlength);
// Identity and challenge for the device to sign, and its signature.
int sendSignRequest(DeviceHandle handle, const uint8_t* block, int idLength);
int receiveDeviceSignature(DeviceHandle handle, uint8_t* answer);
// The device's identity and message for the host to sign, the host's
// signature, and the device's verdict on it.
int readDeviceChallenge(DeviceHandle handle, uint8_t* answer);
int sendHostSignature(DeviceHandle handle, const uint8_t* block);
int readDeviceVerdict(DeviceHandle handle, uint8_t* answer);
// What the device encrypted for the host.
int receiveDeviceCiphertext(DeviceHandle handle, uint8_t* answer, int len);

}  // namespace udisk::sm2
