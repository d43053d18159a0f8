/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Ends the login and every opened hidden area at once. */
int
reset_usb(DeviceHandle handle)
{
    int r = cmdUSBReset(handle);

    if (r != UDISK_OK)
        fprintf(stderr, "cmdUSBReset: %s\n", UdiskResultText(r));
    return r;
}
