// SPDX-License-Identifier: Apache-2.0
#include "key_file.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "cli.h"

namespace udisk::cli {
namespace {

// One deleter serves all the OpenSSL types used here: the pointer's type picks the matching free
// function. A type without an overload does not compile in Owned.
struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The parser moves p past what it read, so comparing it with the end refuses input with extra
// bytes after the structure. The result is null for that and for malformed DER.
Owned<PKCS8_PRIV_KEY_INFO> infoOf(const unsigned char* der, long length) {
    const unsigned char* p = der;
    Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
    return info && p == der + length ? std::move(info) : nullptr;
}

// With a null data pointer OpenSSL allocates the output itself. That buffer holds the private key,
// so it is wiped as it is freed. A failed encoding gives an empty vector.
std::vector<unsigned char> derOf(const PKCS8_PRIV_KEY_INFO* info) {
    unsigned char* data = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &data);
    std::vector<unsigned char> der;
    if (length > 0) der.assign(data, data + length);
    if (data) OPENSSL_clear_free(data, static_cast<size_t>(length));
    return der;
}

// "an RSA key", "an EC key on curve prime256v1", empty for a key of the SM2 curve.
std::string notSm2(EVP_PKEY* pkey) {
    // An SM2 key can show up as its own key type or as an EC key whose group is named SM2, so both
    // are accepted.
    if (EVP_PKEY_is_a(pkey, "SM2")) return {};
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_is_a(pkey, "EC")) {
        if (!EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length)) {
            return "an EC key with explicit curve parameters";
        }
        const std::string name(group, length);
        return name == "SM2" ? std::string() : "an EC key on curve " + name;
    }
    const char* type = EVP_PKEY_get0_type_name(pkey);
    return std::string("a key of type ") + (type ? type : "unknown");
}

}  // namespace

// An empty passphrase gives a plain "PRIVATE KEY" block, any other an "ENCRYPTED PRIVATE KEY"
// block under AES-256-CBC. These are the two kinds decodeKeyFile accepts. DER that does not parse
// leaves pkey null and ends in the Failure below.
std::string encodeKeyFile(const std::vector<unsigned char>& der, const std::string& passphrase) {
    Owned<PKCS8_PRIV_KEY_INFO> info = infoOf(der.data(), static_cast<long>(der.size()));
    Owned<EVP_PKEY> pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    const bool encrypt = !passphrase.empty();
    if (!pkey || !out ||
        !PEM_write_bio_PKCS8PrivateKey(out.get(), pkey.get(), encrypt ? EVP_aes_256_cbc() : nullptr,
                                       encrypt ? passphrase.data() : nullptr, static_cast<int>(passphrase.size()),
                                       nullptr, nullptr)) {
        ERR_clear_error();
        throw Failure{"cannot encode the host key pair as PEM", 1};
    }
    // The pointer leads into the BIO's own memory, so it is not freed here. It is wiped after the
    // copy, while the BIO still exists.
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    std::string pem(text, static_cast<size_t>(length));
    OPENSSL_cleanse(text, static_cast<size_t>(length));
    return pem;
}

// Reads the first PEM block, opens it if it is encrypted, and checks that it holds an SM2 key. The
// passphrase function is called only for an encrypted block whose outer structure parses, so a
// plain key never prompts.
std::vector<unsigned char> decodeKeyFile(const std::string& text, const std::string& name,
                                         const std::function<std::string()>& passphrase) {
    Owned<BIO> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (!in || !PEM_read_bio(in.get(), &label, &header, &data, &length)) {
        ERR_clear_error();
        throw Failure{name + " is not a PEM file (no -----BEGIN ... ----- block)", 2};
    }
    // The label is copied so that OpenSSL's strings can be freed at once. The data stays until the
    // key is parsed and is then wiped, since it may be an unencrypted private key.
    const std::string kind = label;
    OPENSSL_free(label);
    OPENSSL_free(header);
    Owned<PKCS8_PRIV_KEY_INFO> info;
    if (kind == "PRIVATE KEY") {
        info = infoOf(data, length);
    } else if (kind == "ENCRYPTED PRIVATE KEY") {
        const unsigned char* p = data;
        Owned<X509_SIG> sealed(d2i_X509_SIG(nullptr, &p, length));
        // When the outer structure does not parse, info stays null and the key is reported as
        // damaged further down, not as a wrong passphrase.
        if (sealed) {
            std::string secret = passphrase();
            info.reset(PKCS8_decrypt(sealed.get(), secret.data(), static_cast<int>(secret.size())));
            // The passphrase is wiped before the result is looked at, so the failure path is
            // covered too.
            OPENSSL_cleanse(secret.data(), secret.size());
            if (!info) {
                OPENSSL_clear_free(data, static_cast<size_t>(length));
                ERR_clear_error();
                throw Failure{"cannot decrypt " + name + ": wrong passphrase", 2};
            }
        }
    } else {
        OPENSSL_clear_free(data, static_cast<size_t>(length));
        throw Failure{name + " holds a \"" + kind +
                          "\" block, not a PKCS#8 private key (\"PRIVATE KEY\" or "
                          "\"ENCRYPTED PRIVATE KEY\")",
                      2};
    }
    OPENSSL_clear_free(data, static_cast<size_t>(length));
    // Parsing the PKCS#8 wrapper does not prove that the key inside is usable; this conversion
    // does, and pkey also tells notSm2 the curve.
    Owned<EVP_PKEY> pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    // Clears what failed calls left in the thread's error queue, so that later OpenSSL code does
    // not find stale errors.
    ERR_clear_error();
    if (!pkey) throw Failure{name + " holds a damaged private key", 2};
    if (std::string other = notSm2(pkey.get()); !other.empty()) {
        throw Failure{name + " holds " + other + ", not an SM2 key", 2};
    }
    // The result is unencrypted PKCS#8 DER whichever kind of block was read, the form
    // encodeKeyFile takes.
    return derOf(info.get());
}

}  // namespace udisk::cli
