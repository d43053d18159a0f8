#include "access/access.h"

#include <cstring>

#include "access/digest.h"
#include "partition/partition.h"
#include "transport/checks.h"
#include "transport/transfer.h"

namespace udisk::access {

using transport::VendorCdb;

namespace {

constexpr uint8_t kLogin = 0x09;
constexpr uint8_t kLogout = 0x0A;
constexpr uint8_t kChangeUser = 0x0B;

struct Family {
    uint8_t sub;                  // the status query uses sub + 1
    const wchar_t* presentFailed;  // null: the primitive's line only
    const wchar_t* changeFailed;
};

const Family& family(Role role) {
    static const Family families[] = {
        {0x25, L"cmdHideRWPassword IO_out_d failed\r\n", L"cmdChangeHideRWPassword IO_out_d failed\r\n"},
        {0x23, nullptr, L"cmdChangeHideRPassword IO_out_d failed\r\n"},
        {0x11, L"cmdAdministratorPassword IO_out_d failed\r\n", L"cmdChangeAdministratorPassword IO_out_d failed\r\n"},
        {0x13, L"cmdVerifyConfiguratorPassword IO_out_d failed\r\n",
         L"cmdChangeConfiguratorPassword IO_out_d failed\r\n"},
    };
    return families[static_cast<int>(role)];
}

bool missingPassword(const unsigned char* password, int length) {
    if (password != nullptr && passwordLength(length) != 0) return false;
    trace(0, L"key is NULL\r\n");
    return true;
}

bool missingPasswords(const unsigned char* oldPassword, int oldLength, const unsigned char* newPassword,
                      int newLength) {
    if (oldPassword == nullptr || passwordLength(oldLength) == 0 || passwordLength(newLength) == 0) {
        trace(0, L"old buffer is NULL\r\n");
        return true;
    }
    if (newPassword == nullptr) {
        trace(0, L"newp buffer is NULL\r\n");
        return true;
    }
    return false;
}

// The user password needs the encrypted partition: 0 when present, else the result to return.
int requireEncryptedPartition(DeviceHandle handle) {
    unsigned char flags = 0;
    if (int result = partition::partInfo(handle, &flags); result != UDISK_OK) return result;
    return (flags & partition::kEncryptedPartition) ? UDISK_OK : UDISK_E_NO_PARTITION;
}

// Old digest in bytes 0-31, new digest in bytes 32-63; false when a digest failed.
bool changeBlock(const unsigned char* oldPassword, int oldLength, const unsigned char* newPassword,
                 int newLength, SecretBlock<2 * kDigestSize>& block) {
    SecretBlock<kDigestSize> oldDigest, newDigest;
    if (!passwordDigest(oldPassword, oldLength, oldDigest.bytes)) return false;
    if (!passwordDigest(newPassword, newLength, newDigest.bytes)) return false;
    std::memcpy(block.bytes, oldDigest.bytes, kDigestSize);
    std::memcpy(block.bytes + kDigestSize, newDigest.bytes, kDigestSize);
    return true;
}

}  // namespace

int login(DeviceHandle handle, const unsigned char* password, int length) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (missingPassword(password, length)) return UDISK_E_ARGUMENT;
    if (int result = requireEncryptedPartition(handle); result != UDISK_OK) return result;
    {
        SecretBlock<kDigestSize> digest;
        if (!passwordDigest(password, length, digest.bytes)) return UDISK_E_ANSWER;
        if (!transport::IO_out_d(handle, kDigestSize, VendorCdb(kLogin), digest.bytes)) return UDISK_E_TRANSFER;
    }
    // The encrypted unit appears: the system re-reads the disk.
    if (!transport::updateDiskProperties(handle)) return UDISK_E_TRANSFER;
    return queryVerifyStatus(handle, kUserStatus, kModePresent);
}

int logout(DeviceHandle handle) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (!transport::IO_in(0, handle, VendorCdb(kLogout), nullptr)) return UDISK_E_TRANSFER;
    return transport::updateDiskProperties(handle) ? UDISK_OK : UDISK_E_TRANSFER;
}

int changePasswd(DeviceHandle handle, const unsigned char* oldPassword, int oldLength,
                 const unsigned char* newPassword, int newLength) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (missingPasswords(oldPassword, oldLength, newPassword, newLength)) return UDISK_E_ARGUMENT;
    if (int result = requireEncryptedPartition(handle); result != UDISK_OK) return result;
    {
        SecretBlock<2 * kDigestSize> block;
        if (!changeBlock(oldPassword, oldLength, newPassword, newLength, block)) return UDISK_E_ANSWER;
        if (!transport::IO_out_d(handle, sizeof block.bytes, VendorCdb(kChangeUser), block.bytes)) {
            return UDISK_E_TRANSFER;
        }
    }
    return queryVerifyStatus(handle, kUserStatus, kModeChange);
}

int presentPassword(Role role, DeviceHandle handle, const unsigned char* password, int length) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (missingPassword(password, length)) return UDISK_E_ARGUMENT;
    const Family& f = family(role);
    {
        SecretBlock<kDigestSize> digest;
        if (!passwordDigest(password, length, digest.bytes)) return UDISK_E_ANSWER;
        if (!transport::IO_out_d(handle, kDigestSize, VendorCdb(f.sub), digest.bytes)) {
            if (f.presentFailed) trace(0, f.presentFailed);
            return UDISK_E_TRANSFER;
        }
    }
    return queryVerifyStatus(handle, static_cast<uint8_t>(f.sub + 1), kModePresent);
}

int changePassword(Role role, DeviceHandle handle, const unsigned char* oldPassword, int oldLength,
                   const unsigned char* newPassword, int newLength) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (missingPasswords(oldPassword, oldLength, newPassword, newLength)) return UDISK_E_ARGUMENT;
    const Family& f = family(role);
    {
        SecretBlock<2 * kDigestSize> block;
        if (!changeBlock(oldPassword, oldLength, newPassword, newLength, block)) return UDISK_E_ANSWER;
        if (!transport::IO_out_d(handle, sizeof block.bytes, VendorCdb(f.sub).byte(9, kModeChange), block.bytes)) {
            trace(0, f.changeFailed);
            return UDISK_E_TRANSFER;
        }
    }
    return queryVerifyStatus(handle, static_cast<uint8_t>(f.sub + 1), kModeChange);
}

namespace {

int plain(DeviceHandle handle, uint8_t sub, uint32_t length, const wchar_t* failed) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    uint8_t answer[4] = {};  // read but not examined
    if (!transport::IO_in(length, handle, VendorCdb(sub), length ? answer : nullptr)) {
        if (failed) trace(0, failed);
        return UDISK_E_TRANSFER;
    }
    return UDISK_OK;
}

}  // namespace

int configOver(DeviceHandle handle) { return plain(handle, 0x29, 0, L"cmdConfigOver IO_in failed\r\n"); }
int updateSM1(DeviceHandle handle) { return plain(handle, 0x2C, 0, nullptr); }
int closeHideR(DeviceHandle handle) { return plain(handle, 0x34, 4, L"cmdCloseHideR IO_in failed\r\n"); }
int closeHideRW(DeviceHandle handle) { return plain(handle, 0x35, 4, L"cmdCloseHideRW IO_in failed\r\n"); }

int initUDisk(DeviceHandle handle) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    uint8_t answer[4] = {};
    if (!transport::IO_in_d(handle, sizeof answer, VendorCdb(0x17), answer)) return UDISK_E_TRANSFER;
    return answer[0] == 1 ? UDISK_OK : UDISK_E_ANSWER;
}

}  // namespace udisk::access
