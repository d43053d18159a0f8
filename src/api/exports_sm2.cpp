// SPDX-License-Identifier: Apache-2.0
// Exports: the SM2 secure channel.
#include "api/guard.h"
#include "sm2/channel.h"
#include "sm2/host_key.h"

using udisk::api::guardedConsole;
namespace sm2 = udisk::sm2;

extern "C" {

// Forwards the secure-channel steps and host key transfer to sm2::. These exports use
// guardedConsole, which opens a console scope under the export's name before guarded runs, so
// console lines can be matched to the call that caused them. The family has its own meaning for
// some codes: UDISK_E_REFUSED from here reads "no host key pair exists".
UDISK_API int UDISK_CALL cmdGetRandom(DeviceHandle handle, unsigned char* buf, unsigned int len) {
    return guardedConsole(__func__, [&] { return sm2::getRandom(handle, buf, len); });
}

UDISK_API int UDISK_CALL cmdFirmwareToGenerateKeyPair(DeviceHandle handle) {
    return guardedConsole(__func__, [&] { return sm2::firmwareToGenerateKeyPair(handle); });
}

UDISK_API int UDISK_CALL cmdSendGenerateECKey(DeviceHandle handle) {
    return guardedConsole(__func__, [&] { return sm2::sendGenerateECKey(handle); });
}

// nlength is signed, unlike len in cmdGetRandom, and a negative value reaches sm2::sendBuf
// unchanged.
UDISK_API int UDISK_CALL cmdSendBuf(DeviceHandle handle, const unsigned char* buf, int nlength) {
    return guardedConsole(__func__, [&] { return sm2::sendBuf(handle, buf, nlength); });
}

UDISK_API int UDISK_CALL cmdUsbSignPcVerify(DeviceHandle handle, const char* id) {
    return guardedConsole(__func__, [&] { return sm2::usbSignPcVerify(handle, id); });
}

UDISK_API int UDISK_CALL cmdPCSignUsbVerify(DeviceHandle handle) {
    return guardedConsole(__func__, [&] { return sm2::pcSignUsbVerify(handle); });
}

UDISK_API int UDISK_CALL cmdUsbEncPcDec(DeviceHandle handle, unsigned char* out, int len) {
    return guardedConsole(__func__, [&] { return sm2::usbEncPcDec(handle, out, len); });
}

// Takes no handle, so the caller cannot say which device's verdict is wanted.
UDISK_API int UDISK_CALL UdiskLastDeviceVerdict(unsigned char* verdict) {
    return guardedConsole(__func__, [&] { return sm2::lastDeviceVerdict(verdict); });
}

UDISK_API int UDISK_CALL UdiskImportHostKey(const unsigned char* der, int len) {
    return guardedConsole(__func__, [&] { return sm2::importHostKey(der, len); });
}

// capacity tells sm2::exportHostKey how much room der has.
UDISK_API int UDISK_CALL UdiskExportHostKey(unsigned char* der, int capacity) {
    return guardedConsole(__func__, [&] { return sm2::exportHostKey(der, capacity); });
}

}  // extern "C"
