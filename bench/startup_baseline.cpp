// SPDX-License-Identifier: Apache-2.0
// The least a C++ program pays to start: libstdc++ loaded and its streams
// set up, one line written. Built twice: alone, and with libcrypto loaded
// as well (UDISK_BASELINE_CRYPTO), so the bench can show what loading the
// system's OpenSSL costs by itself.
#include <iostream>

#ifdef UDISK_BASELINE_CRYPTO
#include <openssl/crypto.h>
#endif

int main(int argc, char**) {
#ifdef UDISK_BASELINE_CRYPTO
    // Never true: the reference only keeps libcrypto among the needed libraries.
    if (argc > 1000) std::cout << OpenSSL_version_num() << "\n";
#endif
    std::cout << (argc > 0 ? "baseline\n" : "");
    return 0;
}
