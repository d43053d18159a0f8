// SPDX-License-Identifier: Apache-2.0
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
    const wchar_t* presentName;  // the exports, for their own trace lines
    const wchar_t* changeName;
    Sub sub;                       // both forms; byte 9 tells them apart
    Sub status;                    // the status query after either form
    const wchar_t* presentFailed;  // kNoTrace: the primitive's line only
    const wchar_t* changeFailed;
};

const Family& family(Role role) {
    static const Family families[] = {
        {L"cmdHideRWPassword", L"cmdChangeHideRWPassword", Sub::HideRWPassword, Sub::HideRWStatus,
         L"cmdHideRWPassword IO_out_d failed\r\n", L"cmdChangeHideRWPassword IO_out_d failed\r\n"},
        {L"cmdHideRPassword", L"cmdChangeHideRPassword", Sub::HideRPassword, Sub::HideRStatus, kNoTrace,
         L"cmdChangeHideRPassword IO_out_d failed\r\n"},
        {L"cmdAdministratorPassword", L"cmdChangeAdministratorPassword", Sub::AdministratorPassword,
         Sub::AdministratorStatus, L"cmdAdministratorPassword IO_out_d failed\r\n",
         L"cmdChangeAdministratorPassword IO_out_d failed\r\n"},
        {L"cmdVerifyConfiguratorPassword", L"cmdChangeConfiguratorPassword", Sub::ConfiguratorPassword,
         Sub::ConfiguratorStatus, L"cmdVerifyConfiguratorPassword IO_out_d failed\r\n",
         L"cmdChangeConfiguratorPassword IO_out_d failed\r\n"},
    };
    return families[static_cast<int>(role)];
}

// A length above 255 is refused with a line of the command's own: it would
// otherwise be checked as a shorter password.
bool tooLong(const wchar_t* command, const wchar_t* which, int length) {
    if (length <= kMaxPasswordLength) return false;
    trace(0, L"%ls %lspassword length %d above 255\r\n", command, which, length);
    return true;
}

// The password and its length are given: 0, else -3 (traced).
int checkPassword(const wchar_t* command, const unsigned char* password, int length) {
    UDISK_CHECK_ARG(password != nullptr && length > 0, L"key is NULL\r\n");
    if (tooLong(command, L"", length)) return UDISK_E_ARGUMENT;
    return UDISK_OK;
}

int checkPasswords(const wchar_t* command, const unsigned char* oldPassword, int oldLength,
                   const unsigned char* newPassword, int newLength) {
    UDISK_CHECK_ARG(oldPassword != nullptr && oldLength > 0 && newLength > 0, L"old buffer is NULL\r\n");
    UDISK_CHECK_PTR(newPassword, L"newp buffer is NULL\r\n");
    if (tooLong(command, L"old ", oldLength) || tooLong(command, L"new ", newLength)) return UDISK_E_ARGUMENT;
    return UDISK_OK;
}

// The user password needs the encrypted partition: 0 when present, else the result to return.
int requireEncryptedPartition(DeviceHandle handle) {
    unsigned char flags = 0;
    if (int result = partition::partInfo(handle, &flags); result != UDISK_OK) return result;
    return (flags & protocol::kEncryptedPartition) ? UDISK_OK : UDISK_E_NO_PARTITION;
}

// Asks the system to re-read the disk after login or logout; a refusal is
// traced with the system's reason.
bool updateDisk(DeviceHandle handle, const wchar_t* command) {
    if (transport::updateDiskProperties(handle)) return true;
    traceSystemError(0, L"%ls disk update-properties", command);
    return false;
}

// Old digest in bytes 0-31, new digest in bytes 32-63; false when a digest failed.
bool changeBlock(const unsigned char* oldPassword, int oldLength, const unsigned char* newPassword, int newLength,
                 SecretBlock<protocol::kChangeBlockSize>& block) {
    SecretBlock<protocol::kDigestSize> oldDigest, newDigest;
    if (!passwordDigest(oldPassword, oldLength, oldDigest.bytes)) return false;
    if (!passwordDigest(newPassword, newLength, newDigest.bytes)) return false;
    std::memcpy(block.bytes, oldDigest.bytes, protocol::kDigestSize);
    std::memcpy(block.bytes + protocol::kDigestSize, newDigest.bytes, protocol::kDigestSize);
    return true;
}

}  // namespace

int login(DeviceHandle handle, const unsigned char* password, int length) {
    UDISK_CHECK_HANDLE(handle);
    if (int result = checkPassword(L"cmdLogin", password, length); result != UDISK_OK) return result;
    UDISK_CLAIM(handle);  // the status query answers for this command only
    if (int result = requireEncryptedPartition(handle); result != UDISK_OK) return result;
    {
        SecretBlock<protocol::kDigestSize> digest;
        if (!passwordDigest(password, length, digest.bytes)) return UDISK_E_ANSWER;
        UDISK_TRY_TRANSFER(transport::IO_out_d(handle, protocol::kDigestSize, VendorCdb(Sub::Login), digest.bytes),
                           kNoTrace);
    }
    // The encrypted unit appears: the system re-reads the disk. Its refusal
    // does not keep the verdict back: a password the device did not take
    // is reported as such, one it took (whose unit the system did not show)
    // as the refused request.
    const bool updated = updateDisk(handle, L"cmdLogin");
    const int verdict = queryVerifyStatus(handle, Sub::UserStatus, protocol::kModePresent);
    return updated || verdict != UDISK_OK ? verdict : UDISK_E_TRANSFER;
}

int logout(DeviceHandle handle) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CLAIM(handle);
    UDISK_TRY_TRANSFER(transport::IO_in(0, handle, VendorCdb(Sub::Logout), nullptr), kNoTrace);
    UDISK_TRY_TRANSFER(updateDisk(handle, L"cmdLogout"), kNoTrace);
    return UDISK_OK;
}

int changePasswd(DeviceHandle handle, const unsigned char* oldPassword, int oldLength, const unsigned char* newPassword,
                 int newLength) {
    UDISK_CHECK_HANDLE(handle);
    if (int result = checkPasswords(L"cmdChangePasswd", oldPassword, oldLength, newPassword, newLength);
        result != UDISK_OK) {
        return result;
    }
    UDISK_CLAIM(handle);
    if (int result = requireEncryptedPartition(handle); result != UDISK_OK) return result;
    {
        SecretBlock<protocol::kChangeBlockSize> block;
        if (!changeBlock(oldPassword, oldLength, newPassword, newLength, block)) return UDISK_E_ANSWER;
        UDISK_TRY_TRANSFER(transport::IO_out_d(handle, sizeof block.bytes, VendorCdb(Sub::ChangePasswd), block.bytes),
                           kNoTrace);
    }
    return queryVerifyStatus(handle, Sub::UserStatus, protocol::kModeChange);
}

int presentPassword(Role role, DeviceHandle handle, const unsigned char* password, int length) {
    UDISK_CHECK_HANDLE(handle);
    const Family& f = family(role);
    if (int result = checkPassword(f.presentName, password, length); result != UDISK_OK) return result;
    UDISK_CLAIM(handle);  // the status query answers for this command only
    {
        SecretBlock<protocol::kDigestSize> digest;
        if (!passwordDigest(password, length, digest.bytes)) return UDISK_E_ANSWER;
        UDISK_TRY_TRANSFER(transport::IO_out_d(handle, protocol::kDigestSize, VendorCdb(f.sub), digest.bytes),
                           f.presentFailed);
    }
    return queryVerifyStatus(handle, f.status, protocol::kModePresent);
}

int changePassword(Role role, DeviceHandle handle, const unsigned char* oldPassword, int oldLength,
                   const unsigned char* newPassword, int newLength) {
    UDISK_CHECK_HANDLE(handle);
    const Family& f = family(role);
    if (int result = checkPasswords(f.changeName, oldPassword, oldLength, newPassword, newLength); result != UDISK_OK) {
        return result;
    }
    UDISK_CLAIM(handle);
    {
        SecretBlock<protocol::kChangeBlockSize> block;
        if (!changeBlock(oldPassword, oldLength, newPassword, newLength, block)) return UDISK_E_ANSWER;
        const VendorCdb cdb = VendorCdb(f.sub).byte(protocol::kFlagByte, protocol::kModeChange);
        UDISK_TRY_TRANSFER(transport::IO_out_d(handle, sizeof block.bytes, cdb, block.bytes), f.changeFailed);
    }
    return queryVerifyStatus(handle, f.status, protocol::kModeChange);
}

namespace {

int plain(DeviceHandle handle, Sub sub, uint32_t length, const wchar_t* failed) {
    UDISK_CHECK_HANDLE(handle);
    uint8_t answer[protocol::kValueSize] = {};  // read but not examined
    UDISK_TRY_TRANSFER(transport::IO_in(length, handle, VendorCdb(sub), length ? answer : nullptr), failed);
    return UDISK_OK;
}

}  // namespace

int configOver(DeviceHandle handle) { return plain(handle, Sub::ConfigOver, 0, L"cmdConfigOver IO_in failed\r\n"); }
int updateSM1(DeviceHandle handle) { return plain(handle, Sub::UpdateSM1, 0, kNoTrace); }
int closeHideR(DeviceHandle handle) {
    return plain(handle, Sub::CloseHideR, protocol::kValueSize, L"cmdCloseHideR IO_in failed\r\n");
}
int closeHideRW(DeviceHandle handle) {
    return plain(handle, Sub::CloseHideRW, protocol::kValueSize, L"cmdCloseHideRW IO_in failed\r\n");
}

int initUDisk(DeviceHandle handle) {
    UDISK_CHECK_HANDLE(handle);
    uint8_t answer[protocol::kValueSize] = {};
    UDISK_TRY_TRANSFER(transport::IO_in_d(handle, sizeof answer, VendorCdb(Sub::InitUDisk), answer), kNoTrace);
    return answer[0] == protocol::kInitDone ? UDISK_OK : UDISK_E_ANSWER;
}

}  // namespace udisk::access
