// SPDX-License-Identifier: Apache-2.0
// Host key files: the library's host key pair (PKCS#8 DER bytes) as a PEM
// file, optionally encrypted with a passphrase, and back.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace udisk::cli {

// PEM text of a PKCS#8 PrivateKeyInfo: "PRIVATE KEY", or with a non-empty
// passphrase "ENCRYPTED PRIVATE KEY" (PBES2, AES-256-CBC). Throws Failure.
std::string encodeKeyFile(const std::vector<unsigned char>& der, const std::string& passphrase);

// The PKCS#8 PrivateKeyInfo of a key file's text; `passphrase` is asked only
// for an encrypted file. Throws Failure with the reason: not PEM, not a
// private key of PKCS#8 form, wrong passphrase, or not an SM2 key.
std::vector<unsigned char> decodeKeyFile(const std::string& text, const std::string& name,
                                         const std::function<std::string()>& passphrase);

}  // namespace udisk::cli
