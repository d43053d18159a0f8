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

// Internal device commands.
// Reads the device's public key into deviceSignKey (id given, even empty) or
// deviceEncKey (id null); -1 when the device's field is not a key.
int producePubKey(DeviceHandle handle, const char* id);
int sendEncryptBuf(DeviceHandle handle, const uint8_t* block, int nlength);
int recvDecryptData(DeviceHandle handle, uint8_t* answer, int nlength);
int sendIDAndSignData(DeviceHandle handle, const uint8_t* block, int idLength);
int recvSignEncryptdata(DeviceHandle handle, uint8_t* answer);
int getIdAndSignData(DeviceHandle handle, uint8_t* answer);
int sendEncSignData(DeviceHandle handle, const uint8_t* block);
int frimVerifyDataResult(DeviceHandle handle, uint8_t* answer);
int recvEncryptDataFromUSB(DeviceHandle handle, uint8_t* answer, int len);

}  // namespace udisk::sm2
