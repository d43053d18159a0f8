/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Prints the device's verdict on the host's signature as sent. */
int
print_verdict(DeviceHandle handle)
{
    unsigned char verdict[4];
    int r;

    if ((r = cmdSendGenerateECKey(handle)) != UDISK_OK)
        return r;
    if ((r = cmdPCSignUsbVerify(handle)) < 0)
        return r;
    if ((r = UdiskLastDeviceVerdict(verdict)) == UDISK_E_REFUSED) {
        fprintf(stderr, "no verdict was read\n");
        return r;
    }
    printf("verdict %02X %02X %02X %02X\n", verdict[0], verdict[1], verdict[2],
        verdict[3]);
    return r;
}
