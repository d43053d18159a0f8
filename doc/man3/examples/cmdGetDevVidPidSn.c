/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Prints the USB ids and the serial number (9 bytes, no terminator). */
int
print_usb_identity(DeviceHandle handle)
{
    unsigned short vid, pid;
    unsigned char sn[9];
    int r;

    if ((r = cmdGetDevVidPidSn(handle, &vid, &pid, sn)) != UDISK_OK) {
        fprintf(stderr, "cmdGetDevVidPidSn: %s\n", UdiskResultText(r));
        return r;
    }
    printf("%04x:%04x serial %.9s\n", vid, pid, (const char *)sn);
    return 0;
}
