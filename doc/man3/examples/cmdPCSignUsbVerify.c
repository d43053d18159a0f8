/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* The host signs with a fresh host key; the device judges. */
int
host_proves_key(DeviceHandle handle)
{
    unsigned char verdict[4];
    int r;

    if ((r = cmdSendGenerateECKey(handle)) != UDISK_OK)
        return r;
    r = cmdPCSignUsbVerify(handle);
    if (r < 0) {
        fprintf(stderr, "cmdPCSignUsbVerify: %s\n", UdiskResultText(r));
        return r;
    }
    /* 0 or 1: the host's own check passed; the verdict is apart. */
    if (UdiskLastDeviceVerdict(verdict) != UDISK_OK) {
        fprintf(stderr, "the device's verdict could not be read\n");
        return -1;
    }
    return verdict[0] == 1 ? 0 : -1;
}
