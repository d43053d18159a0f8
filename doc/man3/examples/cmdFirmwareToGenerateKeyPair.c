/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Gives the device a new key pair of its own; checks that it signs. */
int
new_device_key(DeviceHandle handle)
{
    int r = cmdFirmwareToGenerateKeyPair(handle);

    if (r != UDISK_OK) {
        fprintf(
            stderr, "cmdFirmwareToGenerateKeyPair: %s\n", UdiskResultText(r));
        return r;
    }
    return cmdUsbSignPcVerify(handle, "checker");
}
