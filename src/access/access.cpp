#include "access/access.h"

#include <cstring>

#include "access/digest.h"
#include "partition/partition.h"
#include "transport/checks.h"
#include "transport/transfer.h"

namespace udisk::access {

using protocol::Sub;
using transport::VendorCdb;

namespace {

struct Family {
    Sub sub;                       // both forms; byte 9 tells them apart
    Sub status;                    // the status query after either form
    const wchar_t* presentFailed;  // null: the primitive's line only
    const wchar_t* changeFailed;
};

const Family& family(Role role) {
    static const Family families[] = {
        {Sub::HideRWPassword, Sub::HideRWStatus, L"cmdHideRWPassword IO_out_d failed\r\n",
         L"cmdChangeHideRWPassword IO_out_d failed\r\n"},
        {Sub::HideRPassword, Sub::HideRStatus, nullptr, L"cmdChangeHideRPassword IO_out_d failed\r\n"},
        {Sub::AdministratorPassword, Sub::AdministratorStatus, L"cmdAdministratorPassword IO_out_d failed\r\n",
         L"cmdChangeAdministratorPassword IO_out_d failed\r\n"},
        {Sub::ConfiguratorPassword, Sub::ConfiguratorStatus, L"cmdVerifyConfiguratorPassword IO_out_d failed\r\n",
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
    return (flags & protocol::kEncryptedPartition) ? UDISK_OK : UDISK_E_NO_PARTITION;
}

// Old digest in bytes 0-31, new digest in bytes 32-63; false when a digest failed.
bool changeBlock(const unsigned char* oldPassword, int oldLength, const unsigned char* newPassword,
                 int newLength, SecretBlock<protocol::kChangeBlockSize>& block) {
    SecretBlock<protocol::kDigestSize> oldDigest, newDigest;
    if (!passwordDigest(oldPassword, oldLength, oldDigest.bytes)) return false;
    if (!passwordDigest(newPassword, newLength, newDigest.bytes)) return false;
    std::memcpy(block.bytes, oldDigest.bytes, protocol::kDigestSize);
    std::memcpy(block.bytes + protocol::kDigestSize, newDigest.bytes, protocol::kDigestSize);
    return true;
}

}  // namespace

int login(DeviceHandle handle, const unsigned char* password, int length) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (missingPassword(password, length)) return UDISK_E_ARGUMENT;
    if (int result = requireEncryptedPartition(handle); result != UDISK_OK) return result;
    {
        SecretBlock<protocol::kDigestSize> digest;
        if (!passwordDigest(password, length, digest.bytes)) return UDISK_E_ANSWER;
        if (!transport::IO_out_d(handle, protocol::kDigestSize, VendorCdb(Sub::Login), digest.bytes)) return UDISK_E_TRANSFER;
    }
    // The encrypted unit appears: the system re-reads the disk.
    if (!transport::updateDiskProperties(handle)) return UDISK_E_TRANSFER;
    return queryVerifyStatus(handle, Sub::UserStatus, protocol::kModePresent);
}

int logout(DeviceHandle handle) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (!transport::IO_in(0, handle, VendorCdb(Sub::Logout), nullptr)) return UDISK_E_TRANSFER;
    return transport::updateDiskProperties(handle) ? UDISK_OK : UDISK_E_TRANSFER;
}

int changePasswd(DeviceHandle handle, const unsigned char* oldPassword, int oldLength,
                 const unsigned char* newPassword, int newLength) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (missingPasswords(oldPassword, oldLength, newPassword, newLength)) return UDISK_E_ARGUMENT;
    if (int result = requireEncryptedPartition(handle); result != UDISK_OK) return result;
    {
        SecretBlock<protocol::kChangeBlockSize> block;
        if (!changeBlock(oldPassword, oldLength, newPassword, newLength, block)) return UDISK_E_ANSWER;
        if (!transport::IO_out_d(handle, sizeof block.bytes, VendorCdb(Sub::ChangePasswd), block.bytes)) {
            return UDISK_E_TRANSFER;
        }
    }
    return queryVerifyStatus(handle, Sub::UserStatus, protocol::kModeChange);
}

int presentPassword(Role role, DeviceHandle handle, const unsigned char* password, int length) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (missingPassword(password, length)) return UDISK_E_ARGUMENT;
    const Family& f = family(role);
    {
        SecretBlock<protocol::kDigestSize> digest;
        if (!passwordDigest(password, length, digest.bytes)) return UDISK_E_ANSWER;
        if (!transport::IO_out_d(handle, protocol::kDigestSize, VendorCdb(f.sub), digest.bytes)) {
            if (f.presentFailed) trace(0, f.presentFailed);
            return UDISK_E_TRANSFER;
        }
    }
    return queryVerifyStatus(handle, f.status, protocol::kModePresent);
}

int changePassword(Role role, DeviceHandle handle, const unsigned char* oldPassword, int oldLength,
                   const unsigned char* newPassword, int newLength) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    if (missingPasswords(oldPassword, oldLength, newPassword, newLength)) return UDISK_E_ARGUMENT;
    const Family& f = family(role);
    {
        SecretBlock<protocol::kChangeBlockSize> block;
        if (!changeBlock(oldPassword, oldLength, newPassword, newLength, block)) return UDISK_E_ANSWER;
        if (!transport::IO_out_d(handle, sizeof block.bytes, VendorCdb(f.sub).byte(protocol::kFlagByte, protocol::kModeChange), block.bytes)) {
            trace(0, f.changeFailed);
            return UDISK_E_TRANSFER;
        }
    }
    return queryVerifyStatus(handle, f.status, protocol::kModeChange);
}

namespace {

int plain(DeviceHandle handle, Sub sub, uint32_t length, const wchar_t* failed) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    uint8_t answer[protocol::kValueSize] = {};  // read but not examined
    if (!transport::IO_in(length, handle, VendorCdb(sub), length ? answer : nullptr)) {
        if (failed) trace(0, failed);
        return UDISK_E_TRANSFER;
    }
    return UDISK_OK;
}

}  // namespace

int configOver(DeviceHandle handle) { return plain(handle, Sub::ConfigOver, 0, L"cmdConfigOver IO_in failed\r\n"); }
int updateSM1(DeviceHandle handle) { return plain(handle, Sub::UpdateSM1, 0, nullptr); }
int closeHideR(DeviceHandle handle) { return plain(handle, Sub::CloseHideR, protocol::kValueSize, L"cmdCloseHideR IO_in failed\r\n"); }
int closeHideRW(DeviceHandle handle) { return plain(handle, Sub::CloseHideRW, protocol::kValueSize, L"cmdCloseHideRW IO_in failed\r\n"); }

int initUDisk(DeviceHandle handle) {
    if (rejectInvalidHandle(handle)) return UDISK_E_HANDLE;
    uint8_t answer[protocol::kValueSize] = {};
    if (!transport::IO_in_d(handle, sizeof answer, VendorCdb(Sub::InitUDisk), answer)) return UDISK_E_TRANSFER;
    return answer[0] == protocol::kInitDone ? UDISK_OK : UDISK_E_ANSWER;
}

}  // namespace udisk::access
