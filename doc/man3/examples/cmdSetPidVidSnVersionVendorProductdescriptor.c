/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <string.h>
#include <udiskapi.h>

/* Gives the device its USB identity and reads it back. */
int
provision_identity(DeviceHandle handle)
{
    unsigned short vid, pid;
    unsigned char sn[9];
    int r;

    r = cmdSetPidVidSnVersionVendorProductdescriptor(
        handle, 0x5678, 0x1234, "VUD000042");
    if (r == UDISK_OK)
        r = cmdGetDevVidPidSn(handle, &vid, &pid, sn);
    if (r != UDISK_OK) {
        fprintf(stderr, "provisioning: %s\n", UdiskResultText(r));
        return r;
    }
    return vid == 0x1234 && pid == 0x5678 && memcmp(sn, "VUD000042", 9) == 0
               ? 0
               : -1;
}
