#include "access/digest.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "transport/checks.h"
#include "transport/handles.h"
#include "transport/transfer.h"

namespace udisk::access {

void cleanse(void* data, size_t length) { OPENSSL_cleanse(data, length); }

bool passwordDigest(const unsigned char* password, int length, uint8_t (&digest)[kDigestSize]) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int produced = 0;
    const bool done = EVP_Digest(password, passwordLength(length), out, &produced, EVP_sm3(), nullptr) == 1 &&
                      produced == kDigestSize;
    if (done) {
        std::memcpy(digest, out, kDigestSize);
    } else {
        std::memset(digest, 0, kDigestSize);
    }
    OPENSSL_cleanse(out, sizeof out);
    return done;
}

int queryVerifyStatus(DeviceHandle handle, uint8_t sub, uint8_t mode) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    // The device needs time to check the digest before it can report.
    transport::pause(handle, 500);
    uint8_t answer[4] = {};
    if (!transport::IO_in_d(handle, sizeof answer, transport::VendorCdb(sub).byte(9, mode), answer)) {
        trace(0, L"cmdHideRWStat IO_in_d failed\r\n");
        return UDISK_E_TRANSFER;
    }
    if (answer[0] == 0x55) return UDISK_OK;
    if (answer[2] == 0xAA) return UDISK_E_REFUSED;
    // Not accepted and no attempts left: a count of 0 must not read as success.
    if (answer[1] == 0) return UDISK_E_REFUSED;
    return answer[1];
}

}  // namespace udisk::access
