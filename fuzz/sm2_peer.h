// SPDX-License-Identifier: Apache-2.0
// The device's side of the SM2 exchanges, computed with OpenSSL from values
// the fuzz input chooses: its public key from a chosen private scalar, its
// signature over the identity and challenge the host sent (chosen k), and
// data encrypted under the host key the host uploaded (chosen k and
// plaintext). Random answers never form a curve point; these do, so the
// host's decryption, its encryption for the device and its signature checks
// run on valid answers, and on near-valid ones once the input has changed
// bytes of them.
//
// The peer also checks what the host sends: the uploaded key pair is
// consistent, a block sealed for an intact device key decrypts to the
// caller's plaintext, and the host's signature verifies. A failed check aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input.h"

namespace udisk::fuzz {

class Sm2Peer {
public:
    Sm2Peer();
    ~Sm2Peer();
    Sm2Peer(const Sm2Peer&) = delete;
    Sm2Peer& operator=(const Sm2Peer&) = delete;

    // Forgets what the previous command's exchanges left (each command reads
    // the device key afresh); the host key upload stays.
    void beginCommand();

    // Data the host sends with sub-command `cdb[1]`.
    void sent(const uint8_t* cdb, const uint8_t* data, size_t length);
    // Builds the answer to an SM2 request from values taken from `input`;
    // false (nothing taken) for a request the peer does not answer or cannot yet.
    bool build(const uint8_t* cdb, uint8_t* data, size_t length, Input& input);
    // An answer was delivered to the host: built or not, with the positions
    // the input changed afterwards.
    void delivered(const uint8_t* cdb, const uint8_t* data, size_t length, bool built,
                   const std::vector<size_t>& changed);

    // What a block sealed for the device must decrypt to (the caller's buffer).
    void expectSealed(const uint8_t* plain, size_t length) { sealed_.assign(plain, plain + length); }

    // Whether this command's device key is one the peer built and the host got unchanged.
    bool deviceKeyIntact() const;

    // The device signature of this command: built over an intact device key.
    bool signatureBuilt() const { return signature_ != Answer::None; }
    bool signatureIntact() const { return signature_ == Answer::Intact; }

    // The device-encrypted data of this command, built for the key the
    // library holds: whether its check-relevant bytes are intact, and the plaintext.
    bool encryptedBuilt() const;
    bool encryptedIntact() const { return encrypted_ == Answer::Intact; }
    const std::vector<uint8_t>& encryptedPlain() const { return plain_; }

    // Checks that ran and held during this input.
    int sealedBlocksChecked() const { return sealedChecks_; }
    int hostSignaturesChecked() const { return signatureChecks_; }

private:
    enum class Answer { None, Intact, Changed };
    struct Impl;
    Impl* impl_;
    Answer signature_ = Answer::None;
    Answer encrypted_ = Answer::None;
    std::vector<uint8_t> plain_;
    std::vector<uint8_t> sealed_;
    int sealedChecks_ = 0;
    int signatureChecks_ = 0;
};

}  // namespace udisk::fuzz
