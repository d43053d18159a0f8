/* SPDX-License-Identifier: Apache-2.0 */
#include <stdio.h>
#include <udiskapi.h>

/* Prints the firmware version: 8 bytes, not terminated. */
int
print_firmware_version(DeviceHandle handle)
{
    unsigned char version[8];
    int r;

    if ((r = cmdGetFirmwareVersion(handle, version)) != UDISK_OK) {
        fprintf(stderr, "cmdGetFirmwareVersion: %s\n", UdiskResultText(r));
        return r;
    }
    printf("firmware %.8s\n", (const char *)version);
    return 0;
}
