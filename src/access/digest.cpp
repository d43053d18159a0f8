// SPDX-License-Identifier: Apache-2.0
#include "access/digest.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "transport/checks.h"
#include "transport/handles.h"
#include "transport/transfer.h"

namespace udisk::access {

// Turns a password into the SM3 digest the commands send, and later fetches the device's verdict
// on it. The digest must have been sent before queryVerifyStatus runs, since the query reports on
// the last password operation. Wiping goes through OPENSSL_cleanse because a compiler may drop a
// plain memset on memory about to die.
void cleanse(void* data, size_t length) { OPENSSL_cleanse(data, length); }

bool passwordDigest(const unsigned char* password, int length, uint8_t (&digest)[protocol::kDigestSize]) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int produced = 0;
    // A length outside 1 to 255 becomes 0 here and would hash as empty input, so callers must
    // refuse it first.
    const bool done = EVP_Digest(password, passwordLength(length), out, &produced, EVP_sm3(), nullptr) == 1 &&
                      produced == protocol::kDigestSize;
    if (done) {
        std::memcpy(digest, out, protocol::kDigestSize);
    } else {
        std::memset(digest, 0, protocol::kDigestSize);
    }
    OPENSSL_cleanse(out, sizeof out);
    return done;
}

int queryVerifyStatus(DeviceHandle handle, protocol::Sub sub, uint8_t mode) {
    UDISK_CHECK_HANDLE(handle);
    // The device needs time to check the digest before it can report.
    transport::sleepFor(handle, 500);
    uint8_t answer[protocol::kStatusSize] = {};
    const transport::VendorCdb cdb = transport::VendorCdb(sub).byte(protocol::kFlagByte, mode);
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, sizeof answer, cdb, answer), L"cmdHideRWStat IO_in_d failed\r\n");
    // Acceptance is tested first, so the lock and count bytes matter only for a password not
    // accepted.
    if (answer[protocol::kStatusResultByte] == protocol::kStatusAccepted) return UDISK_OK;
    if (answer[protocol::kStatusLockByte] == protocol::kStatusLocked) return UDISK_E_REFUSED;
    // Not accepted and no attempts left: a count of 0 must not read as success.
    if (answer[protocol::kStatusCountByte] == 0) return UDISK_E_REFUSED;
    // Positive result: 3 attempts left returns 3.
    return answer[protocol::kStatusCountByte];
}

}  // namespace udisk::access
