/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Checks that the device holds the private key of its public one. */
int
device_proves_key(DeviceHandle handle)
{
    int r = cmdUsbSignPcVerify(handle, "station-7");

    if (r == UDISK_E_ANSWER)
        fprintf(stderr, "the device's signature does not verify\n");
    else if (r != UDISK_OK)
        fprintf(stderr, "cmdUsbSignPcVerify: %s\n", UdiskResultText(r));
    return r;
}
