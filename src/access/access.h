// SPDX-License-Identifier: Apache-2.0
// access/: the password commands. The SM3 password digest and the status
// query of the last password operation (digest.h); user login, logout and
// password change, hidden-area and role passwords and the plain configuration
// commands (this header). Uses transport/, protocol/, partition/ (login asks
// for the partition flags) and the platform's services through transport;
// nothing else.
#pragma once

#include "udiskapi.h"

namespace udisk::access {

int login(DeviceHandle handle, const unsigned char* password, int length);
int logout(DeviceHandle handle);
int changePasswd(DeviceHandle handle, const unsigned char* oldPassword, int oldLength, const unsigned char* newPassword,
                 int newLength);

// The four role-password families.
enum class Role { HideRW, HideR, Administrator, Configurator };

int presentPassword(Role role, DeviceHandle handle, const unsigned char* password, int length);
int changePassword(Role role, DeviceHandle handle, const unsigned char* oldPassword, int oldLength,
                   const unsigned char* newPassword, int newLength);

int configOver(DeviceHandle handle);
int updateSM1(DeviceHandle handle);
int closeHideR(DeviceHandle handle);
int closeHideRW(DeviceHandle handle);
int initUDisk(DeviceHandle handle);

}  // namespace udisk::access
