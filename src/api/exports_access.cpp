// SPDX-License-Identifier: Apache-2.0
// Exports: user login and password, hidden-area and role passwords, configuration commands.
#include "access/access.h"
#include "api/guard.h"

using udisk::api::guarded;
namespace access = udisk::access;
using Role = udisk::access::Role;

extern "C" {

// Gives the access functions their exported C names. Each export wraps one access call in a lambda
// and hands it to guarded, while argument checks, transfers and status queries stay in access.
// __func__ is passed outside the lambda, where it names the export; inside, it would name the
// lambda's operator(). A password call in access yields 0 when accepted, a negative error, or a
// positive count of attempts left, so a test for negative values alone would take a wrong password
// for success.
UDISK_API int UDISK_CALL cmdLogin(DeviceHandle handle, const unsigned char* password, int length) {
    return guarded(__func__, [&] { return access::login(handle, password, length); });
}

// Fails also when the system refuses to re-read the disk, although the device has by then taken
// the logout command.
UDISK_API int UDISK_CALL cmdLogout(DeviceHandle handle) {
    return guarded(__func__, [&] { return access::logout(handle); });
}

// Like login, this needs the encrypted partition; both digests travel in one block, old before
// new.
UDISK_API int UDISK_CALL cmdChangePasswd(DeviceHandle handle, const unsigned char* oldPassword, int oldLength,
                                         const unsigned char* newPassword, int newLength) {
    return guarded(__func__,
                   [&] { return access::changePasswd(handle, oldPassword, oldLength, newPassword, newLength); });
}

// Unlike login, the role passwords neither check for the encrypted partition nor make the system
// re-read the disk.
UDISK_API int UDISK_CALL cmdHideRWPassword(DeviceHandle handle, const unsigned char* password, int length) {
    return guarded(__func__, [&] { return access::presentPassword(Role::HideRW, handle, password, length); });
}

// Sends the same sub-command as cmdHideRWPassword; the mode byte set to kModeChange marks it as a
// change.
UDISK_API int UDISK_CALL cmdChangeHideRWPassword(DeviceHandle handle, const unsigned char* oldPassword, int oldLength,
                                                 const unsigned char* newPassword, int newLength) {
    return guarded(__func__, [&] {
        return access::changePassword(Role::HideRW, handle, oldPassword, oldLength, newPassword, newLength);
    });
}

UDISK_API int UDISK_CALL cmdHideRPassword(DeviceHandle handle, const unsigned char* password, int length) {
    return guarded(__func__, [&] { return access::presentPassword(Role::HideR, handle, password, length); });
}

// Both lengths are checked before any transfer: a new length of 264 is refused even if the old
// password is right.
UDISK_API int UDISK_CALL cmdChangeHideRPassword(DeviceHandle handle, const unsigned char* oldPassword, int oldLength,
                                                const unsigned char* newPassword, int newLength) {
    return guarded(__func__, [&] {
        return access::changePassword(Role::HideR, handle, oldPassword, oldLength, newPassword, newLength);
    });
}

// The role's value indexes the family table in access.cpp, so Administrator, value 2, takes the
// third row; enumerators and rows must keep the same order.
UDISK_API int UDISK_CALL cmdAdministratorPassword(DeviceHandle handle, const unsigned char* password, int length) {
    return guarded(__func__, [&] { return access::presentPassword(Role::Administrator, handle, password, length); });
}

UDISK_API int UDISK_CALL cmdChangeAdministratorPassword(DeviceHandle handle, const unsigned char* oldPassword,
                                                        int oldLength, const unsigned char* newPassword,
                                                        int newLength) {
    return guarded(__func__, [&] {
        return access::changePassword(Role::Administrator, handle, oldPassword, oldLength, newPassword, newLength);
    });
}

UDISK_API int UDISK_CALL cmdVerifyConfiguratorPassword(DeviceHandle handle, const unsigned char* password, int length) {
    return guarded(__func__, [&] { return access::presentPassword(Role::Configurator, handle, password, length); });
}

UDISK_API int UDISK_CALL cmdChangeConfiguratorPassword(DeviceHandle handle, const unsigned char* oldPassword,
                                                       int oldLength, const unsigned char* newPassword, int newLength) {
    return guarded(__func__, [&] {
        return access::changePassword(Role::Configurator, handle, oldPassword, oldLength, newPassword, newLength);
    });
}

// No data is read and no status is queried, so 0 means only that the transfer succeeded.
UDISK_API int UDISK_CALL cmdConfigOver(DeviceHandle handle) {
    return guarded(__func__, [&] { return access::configOver(handle); });
}

UDISK_API int UDISK_CALL cmdUpdateSM1(DeviceHandle handle) {
    return guarded(__func__, [&] { return access::updateSM1(handle); });
}

// Reads a kValueSize answer but ignores its content; only a failed transfer is reported.
UDISK_API int UDISK_CALL cmdCloseHideR(DeviceHandle handle) {
    return guarded(__func__, [&] { return access::closeHideR(handle); });
}

UDISK_API int UDISK_CALL cmdCloseHideRW(DeviceHandle handle) {
    return guarded(__func__, [&] { return access::closeHideRW(handle); });
}

// Here the answer counts: its first byte must be kInitDone, otherwise the result is UDISK_E_ANSWER
// even after a good transfer.
UDISK_API int UDISK_CALL cmdInitUDisk(DeviceHandle handle) {
    return guarded(__func__, [&] { return access::initUDisk(handle); });
}

}  // extern "C"
