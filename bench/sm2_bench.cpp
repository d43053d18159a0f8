// SPDX-License-Identifier: Apache-2.0
// Each host-side SM2 operation as the library performs it, beside the bare
// OpenSSL operation on the same data, with the ratio of their times.
// Target: the library within 1.2 times the bare operation.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sm2/sm2fun.h"

namespace {

using namespace udisk::sm2;
using Bytes = std::vector<uint8_t>;

// The length is written out as 16 where the bytes are copied and as 0x0080 bits in zInput, so an
// ID of another length means changing both.
const char kId[] = "1234567812345678";
// Exactly 16 bytes with no terminating NUL; the calls below pass the length as a literal 16.
const uint8_t kMessage[16] = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e', '-', '1', '6', 'b', 'y', 't', 'e'};

// One key pair, in the library's form and as a plain OpenSSL key of the default context.
struct Fixture {
    KeyPtr key;
    // Raw pointers owned by the fixture: load() hands them over and the destructor frees them.
    EVP_PKEY* bare = nullptr;
    EVP_PKEY* barePublic = nullptr;
    KeyPtr publicKey;
    Bytes zInput;  // ENTL || ID || a || b || xG || yG || xA || yA
    uint8_t e[32] = {};
    Bytes der;  // a signature over e
    Bytes raw;  // a ciphertext, raw form
    Bytes cipherDer;

    // The order matters: load() reads the public key out of key, the ID is attached before the
    // identity digest is taken, and e must exist before it is signed.
    Fixture() {
        key = sm2GenerateKeyPair();
        uint8_t priv[32];
        sm2ExportKeyPair(*key, nullptr, priv);
        attachId(*key, kId);
        // The public key is X then Y, 32 bytes each, so offsets 0 and 32 pick the two coordinates.
        char x[kHexSize], y[kHexSize];
        bytesToHex32(key->publicKey, 0, x);
        bytesToHex32(key->publicKey, 32, y);
        publicKey = sm2NewPublicKey(x, y, kId);
        bare = load(priv);
        barePublic = load(nullptr);
        // The identity digest's input, built once for the bare digest.
        uint8_t gParams[128];
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
        EC_GROUP_get_curve(group(), p, a, b, ctx);
        EC_POINT_get_affine_coordinates(group(), EC_GROUP_get0_generator(group()), gx, gy, ctx);
        // Padded to a fixed 32 bytes: a value with a leading zero byte would otherwise come out
        // shorter and leave its field misaligned.
        BN_bn2binpad(a, gParams, 32);
        BN_bn2binpad(b, gParams + 32, 32);
        BN_bn2binpad(gx, gParams + 64, 32);
        BN_bn2binpad(gy, gParams + 96, 32);
        BN_free(p), BN_free(a), BN_free(b), BN_free(gx), BN_free(gy);
        BN_CTX_free(ctx);
        // The ID's length in bits, big-endian: 16 bytes * 8 = 128 = 0x0080. The whole input is 2 +
        // 16 + 128 + 64 = 210 bytes.
        zInput = {0x00, 0x80};
        zInput.insert(zInput.end(), kId, kId + 16);
        zInput.insert(zInput.end(), gParams, gParams + 128);
        zInput.insert(zInput.end(), key->publicKey, key->publicKey + 64);
        uint8_t z[32];
        identityDigest(*key, z);
        // Signing and verifying start from this finished digest on both sides, so hashing is timed
        // only by the digest pair.
        messageDigest(z, kMessage, 16, e);
        signDigest(*key, e, der);
        raw.resize(256);
        // 62 zeros and two digits make the 64 hex digits of a 32-byte secret. Fixed, since this
        // ciphertext only feeds the decryption benchmarks.
        const std::string k = std::string(62, '0') + "5A";
        // The buffer is first sized generously, then cut to the length the encryption returns.
        raw.resize(encryptWithSecret(*key, kMessage, 16, k.c_str(), raw.data()));
        // OpenSSL decrypts the DER form and the library the raw form, so both get the same
        // ciphertext in their own encoding.
        rawToDer(raw.data(), raw.size(), cipherDer);
    }
    ~Fixture() {
        EVP_PKEY_free(bare);
        EVP_PKEY_free(barePublic);
    }
    // Builds an OpenSSL key from the fixture's public point, with the private scalar if priv is
    // given, else public only. The caller owns the result, which stays null if the import fails.
    EVP_PKEY* load(const uint8_t* priv) {
        // 0x04 marks an uncompressed point: 1 + 32 + 32 = 65 bytes.
        uint8_t point[65] = {0x04};
        std::memcpy(point + 1, key->publicKey, 64);
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        BIGNUM* d = priv ? BN_bin2bn(priv, 32, nullptr) : nullptr;
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, 65);
        if (d) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
        // The builder keeps only references to point and d until this call, so d may not be freed
        // earlier.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY* pk = nullptr;
        EVP_PKEY_fromdata_init(pc);
        EVP_PKEY_fromdata(pc, &pk, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
        OSSL_PARAM_free(params);
        BN_free(d);
        OSSL_PARAM_BLD_free(bld);
        EVP_PKEY_CTX_free(pc);
        return pk;
    }
};

// Built on first use. Each benchmark calls this before its timing loop, so the set-up is never
// timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void digest_library(benchmark::State& state) {
    Fixture& f = fixture();
    uint8_t z[32], e[32];
    for (auto _ : state) {
        identityDigest(*f.key, z);
        messageDigest(z, kMessage, 16, e);
        benchmark::DoNotOptimize(e);
    }
}

void digest_openssl(benchmark::State& state) {
    Fixture& f = fixture();
    // Room for the 32-byte identity digest with the 16-byte message right behind it, hashed as one
    // 48-byte buffer.
    uint8_t z[48], e[32];
    for (auto _ : state) {
        EVP_Digest(f.zInput.data(), f.zInput.size(), z, nullptr, EVP_sm3(), nullptr);
        std::memcpy(z + 32, kMessage, 16);
        EVP_Digest(z, 48, e, nullptr, EVP_sm3(), nullptr);
        benchmark::DoNotOptimize(e);
    }
}

void sign_library(benchmark::State& state) {
    Fixture& f = fixture();
    Bytes der;
    for (auto _ : state) {
        signDigest(*f.key, f.e, der);
        benchmark::DoNotOptimize(der.data());
    }
}

void sign_openssl(benchmark::State& state) {
    Fixture& f = fixture();
    // Enough for the longest DER signature: 2 + 2 * (2 + 33) = 72 bytes.
    uint8_t der[80];
    for (auto _ : state) {
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, f.bare, nullptr);
        // Capacity on entry, signature length on return, so it is set again each time; a shorter
        // previous signature would otherwise shrink the capacity.
        size_t length = sizeof der;
        EVP_PKEY_sign_init(pc);
        EVP_PKEY_sign(pc, der, &length, f.e, 32);
        EVP_PKEY_CTX_free(pc);
        benchmark::DoNotOptimize(der);
    }
}

void verify_library(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(verifyDigest(*f.publicKey, f.e, f.der.data(), f.der.size()));
}

void verify_openssl(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, f.barePublic, nullptr);
        EVP_PKEY_verify_init(pc);
        benchmark::DoNotOptimize(EVP_PKEY_verify(pc, f.der.data(), f.der.size(), f.e, 32));
        EVP_PKEY_CTX_free(pc);
    }
}

// As the library sends: draw the secret, encrypt with it, reorder to X1, Y1, C3, C2.
void encrypt_library(benchmark::State& state) {
    Fixture& f = fixture();
    static const uint8_t mix[63] = {};
    uint8_t ciphertext[256], block[256], secret[32];
    char text[kHexSize];
    for (auto _ : state) {
        // Draws again until the secret is in the valid range; the draw is timed because OpenSSL
        // also picks its own secret inside each encryption.
        do {
            drawRandom(secret, 32, mix, sizeof mix);
        } while (!validSecret(secret));
        bytesToHex32(secret, 0, text);
        size_t n = encryptWithSecret(*f.publicKey, kMessage, 16, text, ciphertext);
        // Skips the leading format byte. The ciphertext is 1 + 64 (X1, Y1) + 16 (C2) + 32 (C3), so
        // C3 is taken from the end and C2 from offset 65, giving a 112-byte block.
        std::memcpy(block, ciphertext + 1, 64);
        std::memcpy(block + 64, ciphertext + n - 32, 32);
        std::memcpy(block + 96, ciphertext + 65, 16);
        benchmark::DoNotOptimize(block);
    }
}

void encrypt_openssl(benchmark::State& state) {
    Fixture& f = fixture();
    uint8_t der[256];
    for (auto _ : state) {
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, f.barePublic, nullptr);
        size_t length = sizeof der;
        EVP_PKEY_encrypt_init(pc);
        EVP_PKEY_encrypt(pc, der, &length, kMessage, 16);
        EVP_PKEY_CTX_free(pc);
        benchmark::DoNotOptimize(der);
    }
}

void decrypt_library(benchmark::State& state) {
    Fixture& f = fixture();
    uint8_t plain[256];
    size_t count = 0;
    for (auto _ : state) {
        sm2Decrypt(*f.key, f.raw.data(), f.raw.size(), plain, &count);
        benchmark::DoNotOptimize(plain);
    }
}

void decrypt_openssl(benchmark::State& state) {
    Fixture& f = fixture();
    uint8_t plain[256];
    for (auto _ : state) {
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, f.bare, nullptr);
        size_t length = sizeof plain;
        EVP_PKEY_decrypt_init(pc);
        EVP_PKEY_decrypt(pc, plain, &length, f.cipherDer.data(), f.cipherDer.size());
        EVP_PKEY_CTX_free(pc);
        benchmark::DoNotOptimize(plain);
    }
}

// Finalize pairs results by these names: a new operation needs both an _library and an _openssl
// function, and its prefix in the list there.
BENCHMARK(digest_library);
BENCHMARK(digest_openssl);
BENCHMARK(sign_library);
BENCHMARK(sign_openssl);
BENCHMARK(verify_library);
BENCHMARK(verify_openssl);
BENCHMARK(encrypt_library);
BENCHMARK(encrypt_openssl);
BENCHMARK(decrypt_library);
BENCHMARK(decrypt_openssl);

// The console report, then the library/OpenSSL ratio of each operation.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // With five repetitions, each single run overwrites the last and the median then replaces
    // them; other aggregates, such as the mean, match neither branch. Once a median is stored,
    // later single runs are ignored.
    void ReportRuns(const std::vector<Run>& runs) override {
        // With --benchmark_repetitions the median decides, else the single run.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // The bare function name, without any suffix for repetitions or arguments, so Finalize
            // can look it up.
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[name] = run.GetAdjustedRealTime();
                medians_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
                times_[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-10s %14s %14s %8s\n", "operation", "library", "openssl", "ratio");
        for (const char* op : {"digest", "sign", "verify", "encrypt", "decrypt"}) {
            auto lib = times_.find(std::string(op) + "_library");
            auto bare = times_.find(std::string(op) + "_openssl");
            // An operation is left out when either half was filtered away or failed, which also
            // avoids dividing by zero.
            if (lib == times_.end() || bare == times_.end() || bare->second <= 0) continue;
            const double ratio = lib->second / bare->second;
            // A library time of 130 against 100 prints 1.300 and is marked; the mark is only text
            // and leaves the exit status at 0.
            std::printf("%-10s %14.1f %14.1f %8.3f%s\n", op, lib->second, bare->second, ratio,
                        ratio <= 1.2 ? "" : "  (above 1.2)");
        }
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the benchmark flags out of argv, so whatever remains is rejected on the next line.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
