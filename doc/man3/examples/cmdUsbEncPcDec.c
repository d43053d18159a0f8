/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* The device encrypts 16 bytes for this host; prints them decrypted. */
int
receive_from_device(DeviceHandle handle)
{
    unsigned char data[16 + 1];
    int r;

    if ((r = cmdSendGenerateECKey(handle)) != UDISK_OK)
        return r;
    if ((r = cmdUsbEncPcDec(handle, data, 16)) != UDISK_OK) {
        fprintf(stderr, "cmdUsbEncPcDec: %s\n", UdiskResultText(r));
        return r;
    }
    printf("%.16s\n", (const char *)data);
    return 0;
}
