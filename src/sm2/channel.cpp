// SPDX-License-Identifier: Apache-2.0
#include "sm2/channel.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sm2/sm2fun.h"
#include "sm2/wire.h"
#include "transport/checks.h"
#include "transport/console.h"
#include "transport/transfer.h"

namespace udisk::sm2 {

using protocol::Sub;
using transport::VendorCdb;

namespace {

// Mixed into every draw of a per-message secret or a challenge. A constant:
// it adds no secrecy, the generator is seeded from the system's entropy.
constexpr char kMixText[] = "UDiskApi SM2 secure channel: host-side draw of a fresh secret..";
static_assert(sizeof kMixText - 1 == 63, "the mixed text has 63 bytes");
constexpr size_t kMixLength = sizeof kMixText - 1;

// Redraws of a per-message secret outside 1..n-1 (each has a chance below 2^-32).
constexpr int kSecretDraws = 8;
// Encryptions with a fresh secret when one is refused (8 in a row: below 2^-64).
constexpr int kSealAttempts = 8;

void out(const char* text) { console::out(text); }
void waitForKey() { console::pause(); }

// Reports a missing curve group (it could not be built).
bool noGroup() {
    if (group()) return false;
    errorLine(kUnit, kStepNoGroup);
    return true;
}

const uint8_t* mix() { return reinterpret_cast<const uint8_t*>(kMixText); }

// A per-message secret in 1..n-1; false when the generator fails.
bool drawSecret(uint8_t (&secret)[32]) {
    for (int i = 0; i < kSecretDraws; ++i) {
        if (drawRandom(secret, sizeof secret, mix(), kMixLength) && validSecret(secret)) return true;
    }
    return false;
}

// Encrypts for the device under `deviceKey` with a secret of its own; the
// ciphertext length, 0 on failure. SM2 encryption refuses a secret whose key
// stream comes out all zero (for a one-byte buffer one secret in 256) and the
// fixed generator offers it no other: a fresh secret is drawn then. Only the
// last attempt reports a failure.
size_t sealForDevice(const Key& deviceKey, const uint8_t* plain, size_t length, uint8_t* ciphertext) {
    size_t result = 0;
    for (int attempt = 1; attempt <= kSealAttempts && result == 0; ++attempt) {
        uint8_t secret[32];
        const bool drawn = drawSecret(secret);
        if (drawn) {
            char text[kHexSize];
            bytesToHex32(secret, 0, text);
            result = encryptWithSecret(deviceKey, plain, length, text, ciphertext, attempt == kSealAttempts);
            OPENSSL_cleanse(text, sizeof text);
        }
        OPENSSL_cleanse(secret, sizeof secret);
        if (!drawn) {
            errorLine(kUnit, kStepEncryptSize);
            break;
        }
    }
    return result;
}

// What a failed message digest does besides its line on standard output.
enum class MessageDigestFailure { WaitForKey, Return };

// e = SM3(Z || challenge), Z under `key` and its identity: the value an SM2
// signature over the 16-byte challenge signs, in either exchange. A failed
// digest is reported on standard output; a failed identity digest then waits
// for a key, a failed message digest as `onFailure` says.
bool challengeDigest(const Key& key, const uint8_t* challenge, uint8_t* e, MessageDigestFailure onFailure) {
    uint8_t z[32];
    if (!identityDigest(key, z)) {
        out("SM2_compute_id_digest Failed!\n");
        waitForKey();
        return false;
    }
    if (!messageDigest(z, challenge, protocol::kChallengeSize, e)) {
        out("SM2_compute_message_digest Failed!\n");
        if (onFailure == MessageDigestFailure::WaitForKey) waitForKey();
        return false;
    }
    return true;
}

// The host's signature over the device's challenge: e under `key` into `e`,
// signed, as the wire's r || s into `rs`. Failures are reported on standard
// output.
bool signChallenge(const Key& key, const uint8_t* challenge, uint8_t* e, uint8_t* rs) {
    if (!challengeDigest(key, challenge, e, MessageDigestFailure::Return)) return false;
    std::vector<uint8_t> der;
    if (!signDigest(key, e, der)) {
        printErrors();
        out("SM2_sign Failed!\n");
        waitForKey();
        return false;
    }
    if (!wire::signatureFromDer(der.data(), der.size(), rs)) {
        out("d2i_ECDSA_SIG Error!\n");
        waitForKey();
        return false;
    }
    return true;
}

// The device signs identity and challenge: reads the device's key with the
// identity into `deviceKey`, sends identity and challenge and receives the
// device's 96-byte answer; `digest` is what the signature signs.
int usbSignExchange(DeviceHandle handle, const char* id, KeyPtr& deviceKey, uint8_t* answer, uint8_t* digest) {
    std::string identity = id;
    // One character more than allowed, so that an over-long word is noticed.
    char word[protocol::kMaxIdLength + 2];
    while (identity.size() > protocol::kMaxIdLength) {
        if (!console::readWord(L"Please input the ID data again : \n", word, sizeof word)) return UDISK_E_ARGUMENT;
        identity = word;
    }
    uint8_t challenge[protocol::kChallengeSize];
    if (!drawRandom(challenge, sizeof challenge, mix(), kMixLength)) return UDISK_E_ANSWER;

    // The device keeps identity and challenge for the answer: nothing between.
    UDISK_CLAIM(handle);
    int r = readDevicePublicKey(handle, identity.c_str(), deviceKey);
    if (r != UDISK_OK) return r;
    if (!challengeDigest(*deviceKey, challenge, digest, MessageDigestFailure::WaitForKey)) return UDISK_E_ANSWER;
    std::vector<uint8_t> block(identity.begin(), identity.end());
    block.insert(block.end(), challenge, challenge + sizeof challenge);
    r = sendSignRequest(handle, block.data(), static_cast<int>(identity.size()));
    if (r != UDISK_OK) return r;
    return receiveDeviceSignature(handle, answer);
}

int sm2VerifyDeviceSignature(const Key& deviceKey, const std::vector<uint8_t>& signature, const uint8_t* digest) {
    int v = verifyDigest(deviceKey, digest, signature.data(), signature.size());
    if (v != 1) errorLine("SM2_VERIFY", 575);
    return v;
}

}  // namespace

int getRandom(DeviceHandle handle, unsigned char* buf, unsigned int len) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(buf, L"rand \r\n");
    const uint32_t count = len & 0xFFFF;
    UDISK_CHECK_ARG(count != 0 && count <= protocol::kMaxRandom, L"len error \r\n");
    uint8_t scratch[protocol::kMaxRandom];
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, count, VendorCdb(Sub::GetRandom), scratch),
                       L"cmdGetRandom IO_in_d failed\r\n");
    std::memcpy(buf, scratch, count);
    return UDISK_OK;
}

int firmwareToGenerateKeyPair(DeviceHandle handle) {
    UDISK_CHECK_HANDLE(handle);
    const VendorCdb cdb = VendorCdb(Sub::FirmwareToGenerateKeyPair).byte(protocol::kFlagByte, 1);
    UDISK_TRY_TRANSFER(transport::IO_in(0, handle, cdb, nullptr), L"cmdFirmwareToGenerateKeyPair IO_in failed\r\n");
    return UDISK_OK;
}

int sendGenerateECKey(DeviceHandle handle) {
    const std::lock_guard<std::mutex> lock(stateMutex());
    UDISK_CHECK_HANDLE(handle);
    if (noGroup()) return UDISK_E_ANSWER;
    // A key that cannot be made or fails its check is neither kept nor sent:
    // the previous host key stays, matching what the device holds.
    KeyPtr key = sm2GenerateKeyPair();
    uint8_t upload[protocol::kKeyUploadSize];
    if (!key || !wire::keyUpload(*key, upload)) {
        out("EC_KEY_check_key Error!\n");
        return UDISK_E_ANSWER;
    }
    hostKey = std::move(key);
    const VendorCdb cdb = VendorCdb(Sub::SendGenerateECKey).byte(protocol::kSelectorByte, 1);
    int ok = transport::IO_out_d(handle, sizeof upload, cdb, upload);
    OPENSSL_cleanse(upload, sizeof upload);
    UDISK_TRY_TRANSFER(ok, L"cmdSendGenerateECKey IO_out_d failed\r\n");
    return UDISK_OK;
}

int readDevicePublicKey(DeviceHandle handle, const char* id, KeyPtr& key) {
    key.reset();
    UDISK_CHECK_HANDLE(handle);
    uint8_t answer[protocol::kPublicKeySize];
    const VendorCdb cdb = VendorCdb(Sub::ProducePubKey).byte(protocol::kSelectorByte, 1);
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, sizeof answer, cdb, answer), L"cmdProducePubKey IO_out_d failed\r\n");
    uint8_t field[protocol::kPublicKeySize];
    wire::publicKeyFromDevice(answer, field);
    key = sm2ImportPublicKey(field, id);
    return key ? UDISK_OK : UDISK_E_ANSWER;
}

int sendCiphertext(DeviceHandle handle, const uint8_t* block, int nlength) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(block, L" buf is NULL  \r\n");
    UDISK_CHECK_ARG(nlength > 0, L" nlength is error  \r\n");
    const VendorCdb cdb = VendorCdb(Sub::SendEncryptBuf).byte(protocol::kFlagByte, 1);
    UDISK_TRY_TRANSFER(
        transport::IO_out_d(handle, static_cast<uint32_t>(nlength) + protocol::kSendOverhead, cdb, block),
        L"cmdSendEncryptBuf IO_out_d failed\r\n");
    return UDISK_OK;
}

int receiveDecrypted(DeviceHandle handle, uint8_t* answer, int nlength) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(answer, L" bufDecrypt is NULL  \r\n");
    UDISK_CHECK_ARG(nlength > 0, L" nlength is error  \r\n");
    const VendorCdb cdb(Sub::RecvDecryptData);
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, static_cast<uint32_t>(nlength), cdb, answer),
                       L"cmdRecvDecryptData IO_out_d failed\r\n");
    return UDISK_OK;
}

int sendBuf(DeviceHandle handle, const unsigned char* buf, int nlength) {
    const std::lock_guard<std::mutex> lock(stateMutex());
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(buf, L" buf is NULL  \r\n");
    UDISK_CHECK_ARG(nlength > 0 && static_cast<uint32_t>(nlength) <= protocol::kMaxSendLength,
                    L" nlength is error  \r\n");
    if (noGroup()) return UDISK_E_ANSWER;
    UDISK_CLAIM(handle);  // the device keeps the plaintext for the receive
    KeyPtr deviceKey;
    int r = readDevicePublicKey(handle, nullptr, deviceKey);
    if (r != UDISK_OK) {
        out("cmdProducePubKey error");
        return r;
    }
    uint8_t ciphertext[kCiphertextCapacity];
    const size_t length = static_cast<size_t>(nlength);
    // Without a ciphertext nothing is sent (the failure is on standard error).
    if (sealForDevice(*deviceKey, buf, length, ciphertext) != length + kCiphertextOverhead) return UDISK_E_ANSWER;
    uint8_t block[kCiphertextCapacity];
    wire::ciphertextForDevice(ciphertext, length, block);
    r = sendCiphertext(handle, block, nlength);
    if (r != UDISK_OK) {
        console::outWide(L"cmdSendEncryptBuf Failed\r\n");
        return r;
    }
    uint8_t answer[protocol::kMaxSendLength];
    r = receiveDecrypted(handle, answer, nlength);
    OPENSSL_cleanse(answer, sizeof answer);
    if (r != UDISK_OK) {
        console::outWide(L"cmdRecvDecryptData Failed\r\n");
        return r;
    }
    return UDISK_OK;
}

int sendSignRequest(DeviceHandle handle, const uint8_t* block, int idLength) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_ARG(idLength > 0, L"nIDLength error \r\n");
    UDISK_CHECK_PTR(block, L"buf is NULL \r\n");
    VendorCdb cdb(Sub::SendIDAndSignData);
    cdb.byte(protocol::kSelectorByte, static_cast<uint8_t>(idLength));
    cdb.byte(protocol::kFlagByte, protocol::kChallengeSize);
    const uint32_t length = static_cast<uint32_t>(idLength) + protocol::kChallengeSize;
    UDISK_TRY_TRANSFER(transport::IO_out_d(handle, length, cdb, block), L"cmdSendIDAndSignData IO_out_d failed\r\n");
    return UDISK_OK;
}

int receiveDeviceSignature(DeviceHandle handle, uint8_t* answer) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(answer, L"buf is NULL \r\n");
    const VendorCdb cdb = VendorCdb(Sub::RecvSignEncryptdata).byte(protocol::kFlagByte, 1);
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, protocol::kSignAnswerSize, cdb, answer),
                       L"cmdRecvSignEncryptdata IO_in_d failed\r\n");
    return UDISK_OK;
}

int readDeviceChallenge(DeviceHandle handle, uint8_t* answer) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(answer, L"buf is NULL \r\n");
    VendorCdb cdb(Sub::GetIdAndSignData);
    cdb.byte(protocol::kSelectorByte, protocol::kDeviceIdSize).byte(protocol::kFlagByte, protocol::kChallengeSize);
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, protocol::kIdAndMessageSize, cdb, answer),
                       L"cmdGetIdAndSignData IO_out_d failed\r\n");
    return UDISK_OK;
}

int sendHostSignature(DeviceHandle handle, const uint8_t* block) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(block, L"buf is NULL \r\n");
    const VendorCdb cdb = VendorCdb(Sub::SendEncSignData).byte(protocol::kSelectorByte, 1);
    UDISK_TRY_TRANSFER(transport::IO_out_d(handle, protocol::kSignatureSize, cdb, block),
                       L"cmdSendEncSignData IO_out_d failed\r\n");
    return UDISK_OK;
}

int readDeviceVerdict(DeviceHandle handle, uint8_t* answer) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(answer, L"buf is NULL \r\n");
    const VendorCdb cdb(Sub::FrimVerifyDataResult);
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, protocol::kVerdictSize, cdb, answer),
                       L"cmdFrimVerifyDataResult IO_out_d failed\r\n");
    return UDISK_OK;
}

int usbSignPcVerify(DeviceHandle handle, const char* id) {
    const std::lock_guard<std::mutex> lock(stateMutex());
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(id, L"ID is NULL \r\n");
    if (noGroup()) return UDISK_E_ANSWER;
    uint8_t answer[protocol::kSignAnswerSize];
    uint8_t digest[32];
    KeyPtr deviceKey;
    int r = usbSignExchange(handle, id, deviceKey, answer, digest);
    if (r != UDISK_OK) return r;
    // Bytes 64-95 of the answer are not used.
    int v = sm2VerifyDeviceSignature(*deviceKey, wire::signatureToDer(answer), digest);
    if (v == 1) {
        out("SM2_verify Success!\n");
        return UDISK_OK;
    }
    out(v == 0 ? "SM2_verify Failed!\n" : "SM2_verify INNER_ERROR!\n");
    waitForKey();
    return UDISK_E_ANSWER;
}

namespace {
// The verdict the last pcSignUsbVerify read, kept for lastDeviceVerdict
// (under stateMutex()); empty when that call read none.
std::optional<std::array<uint8_t, protocol::kVerdictSize>> lastVerdict;
}  // namespace

int lastDeviceVerdict(unsigned char* verdict) {
    const std::lock_guard<std::mutex> lock(stateMutex());
    UDISK_CHECK_ARG(verdict != nullptr, L"verdict is NULL \r\n");
    if (!lastVerdict) return UDISK_E_REFUSED;
    std::memcpy(verdict, lastVerdict->data(), lastVerdict->size());
    return UDISK_OK;
}

int pcSignUsbVerify(DeviceHandle handle) {
    const std::lock_guard<std::mutex> lock(stateMutex());
    lastVerdict.reset();
    UDISK_CLAIM(handle);  // the device keeps its message for the signature, and its verdict
    uint8_t answer[protocol::kIdAndMessageSize];
    int r = readDeviceChallenge(handle, answer);
    if (r != UDISK_OK) return r;
    char identity[protocol::kDeviceIdSize + 1] = {};
    std::memcpy(identity, answer, protocol::kDeviceIdSize);
    const uint8_t* message = answer + protocol::kDeviceIdSize;
    if (!hostKey) return UDISK_E_REFUSED;

    // The result does not matter: a key that has an identity keeps it.
    attachId(*hostKey, identity);
    uint8_t e[32];
    uint8_t block[protocol::kSignatureSize];
    if (!signChallenge(*hostKey, message, e, block)) return UDISK_E_ANSWER;
    r = sendHostSignature(handle, block);
    if (r < 0) return r;
    uint8_t verdict[protocol::kVerdictSize];
    const bool verdictRead = readDeviceVerdict(handle, verdict) == UDISK_OK;
    if (verdictRead) {
        lastVerdict.emplace();
        std::memcpy(lastVerdict->data(), verdict, sizeof verdict);
    }

    // The host checks its own signature as it was sent.
    const std::vector<uint8_t> sent = wire::signatureToDer(block);
    int v = sent.empty() ? -1 : verifyDigest(*hostKey, e, sent.data(), sent.size());
    if (v == 0) {
        out("\nPC verify Result : SM2_verify Failed!\n");
        return UDISK_E_ANSWER;
    }
    if (v != 1) {
        out("\nPC verify Result : SM2_verify INNER_ERROR!\n");
        return UDISK_E_ANSWER;
    }
    out("\nPC verify Result : SM2_verify Success!\n");
    return verdictRead ? UDISK_OK : 1;
}

int receiveDeviceCiphertext(DeviceHandle handle, uint8_t* answer, int len) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(answer, L"buf is NULL \r\n");
    VendorCdb cdb(Sub::RecvEncryptDataFromUSB);
    cdb.byte(protocol::kSelectorByte, static_cast<uint8_t>(len));
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, static_cast<uint32_t>(len) + protocol::kReceiveOverhead, cdb, answer),
                       L"cmdRecvEncryptDataFromUSB IO_in_d failed\r\n");
    return UDISK_OK;
}

int usbEncPcDec(DeviceHandle handle, unsigned char* out, int len) {
    const std::lock_guard<std::mutex> lock(stateMutex());
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(out, L"buf is NULL \r\n");
    UDISK_CHECK_ARG(len > 0 && static_cast<uint32_t>(len) <= protocol::kMaxDeviceEncryptLength, L"len error \r\n");
    uint8_t answer[kCiphertextCapacity];
    int r = receiveDeviceCiphertext(handle, answer, len);
    if (r != UDISK_OK) return r;
    const size_t length = static_cast<size_t>(len);
    uint8_t ciphertext[kCiphertextCapacity];
    wire::ciphertextFromDevice(answer, length, ciphertext);
    if (!hostKey) return UDISK_E_REFUSED;
    uint8_t plain[kCiphertextCapacity];
    size_t count = 0;
    r = sm2DecryptWithHostKey(ciphertext, length + kCiphertextOverhead, plain, &count);
    if (r != 0 || count != length) {
        OPENSSL_cleanse(plain, sizeof plain);
        return UDISK_E_DECRYPT;
    }
    std::memset(out, 0, count + 1);
    std::memcpy(out, plain, count);
    OPENSSL_cleanse(plain, sizeof plain);
    return UDISK_OK;
}

}  // namespace udisk::sm2
